// The body of a request of the HTTP/1.x server, read from the connection's socket.
//
// The body is read a piece at a time (64 KiB, or as much as a smaller body of a known length
// needs), each read of the socket one progress of the connection's watch, and handed to its
// builder (request.h), which keeps it in memory or spills it to a temporary file. Once the parser's
// buffer is empty, the rest of a body of a known length is read from the socket straight into the
// piece. A large body of a known length goes to its file from its first piece, 1 MiB at a time,
// written on the shared pool while the next piece is read; with three pieces waiting for the file
// the read pauses, so that the socket, not memory, holds what the disk has not taken yet. The
// bytes in memory are charged to the request (its charge, held by the connection) until they go to
// the file.
//
// When the body is whole, the connection's handler runs; what refuses it (too large, no memory, no
// room for its file, a stall, a malformed chunk) is answered by the connection.
//
// Thread-safe: one reader per connection, a part of it, used on the connection's loop only; the
// writes of a piece to the body's file run on the shared pool, and their ends come back to the
// loop while serving has not ended.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/http/request.h"

namespace mesh::http {

class Connection;

class BodyReader {
 public:
  // The piece of a body read at once.
  static constexpr size_t kChunk = 64 * 1024;

  // REQUIRES: conn outlives the reader (the reader is a part of it).
  explicit BodyReader(Connection& conn) : conn_(conn) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Forgets how the last request's body was read; before each request.
  void Reset();
  // The binding the request's body is read for (see binding.h), which gives its decoding's peak.
  void For(std::string_view binding);
  // What decoding a body of size bytes holds beside the body itself (in_file: the body is in its
  // file, not in memory).
  uint64_t Decoding(uint64_t size, bool in_file) const;
  // Reads (on from where it is) the body of the request whose header the connection's parser
  // holds. REQUIRES: the header is whole and the body is not.
  void Read();
  // Whether the request's bytes have all been read: by the parser, or straight from the socket.
  bool Whole() const;
  // Whether the body has a known length past what a body keeps in memory.
  bool Large() const;
  // Whether the read waits for the body's file, which is not the peer's doing.
  bool Paused() const { return paused_; }
  // The body as read so far; null before its first piece and once it is finished or dropped.
  const BodyBuilder* Builder() const { return body_.get(); }
  // The whole body. REQUIRES: Builder() is not null.
  cause::Result<std::shared_ptr<const Body>> Finish();
  // Drops the body being read and its pieces; a piece being written is dropped once it is.
  void Drop();
  // Reads and discards what the peer still sends of the request, for at most 5 s and 64 MiB, then
  // closes the connection. REQUIRES: the connection's sending side has ended.
  void Linger();

 private:
  // A full piece of a body on its way to the body's file.
  struct Piece {
    std::shared_ptr<char[]> bytes;
    size_t size = 0;
  };

  void NewChunk(size_t size);
  void OnBody(::boost::system::error_code ec, size_t n);
  void Queue();
  void ReadNext();
  void StoreNext();
  void OnStored(cause::Error err, Piece piece);
  void StoreFailed(const cause::Error& err);
  void BodyRead();
  void ForgetPieces();
  void Discard();

  Connection& conn_;
  // The rest is used on the connection's loop only.
  std::shared_ptr<char[]> chunk_;  // chunk_size_ bytes, left as allocated: reads fill it
  size_t chunk_size_ = 0;
  size_t filled_ = 0;                  // bytes of the body in chunk_ that the body builder has not taken yet
  bool direct_ = false;                // the rest of the body is read from the socket, past the parser
  uint64_t direct_left_ = 0;           // the bytes of the body still to read so
  std::shared_ptr<BodyBuilder> body_;  // shared with the write of a piece in flight
  uint64_t taken_ = 0;                 // bytes of the body handed to body_
  std::vector<std::shared_ptr<char[]>> spares_;  // pieces written, to be read into again
  std::deque<Piece> queued_;                     // full pieces not yet handed to the file
  bool storing_ = false;                         // a piece is being written
  bool paused_ = false;                          // no read until the oldest queued piece is written
  cause::Error stored_err_;                      // a failed write; the cancelled read's end answers it
  uint64_t body_held_ = 0;                       // bytes of the body charged, in memory
  uint64_t per_byte_ = 0;                        // the request's peak per body byte, by its format
  bool form_ = false;                            // the body is read as a multipart form
  uint64_t linger_left_ = 0;                     // bytes that lingering still discards
};

}  // namespace mesh::http
