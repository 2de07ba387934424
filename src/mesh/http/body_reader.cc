// The body of a request of the HTTP/1.x server, read from the connection's socket.
#include "mesh/http/body_reader.h"

#include <algorithm>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <utility>

#include "mesh/codec/footprint.h"
#include "mesh/http/connection.h"
#include "mesh/http/multipart.h"
#include "mesh/log/log.h"
#include "mesh/tool/pool.h"

namespace mesh::http {

namespace asio = ::boost::asio;
namespace beast = ::boost::beast;
namespace bh = ::boost::beast::http;

namespace {

// The piece of a large body of a known length.
constexpr size_t kLargeChunk = size_t{1} << 20;
// The full pieces of such a body that may wait for its file.
constexpr size_t kQueued = 3;
// A connection that ends with request bytes still unread first ends its sending side, then reads
// and discards what the client still sends, for at most this long and this many bytes, and only
// then closes: closed with unread bytes, the socket would answer them with a reset, and a client
// still sending its body would see the reset instead of the answer.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr uint64_t kLingerBytes = uint64_t{64} << 20;

}  // namespace

void BodyReader::Reset() {
  filled_ = 0;
  direct_ = false;
  direct_left_ = 0;
  body_held_ = 0;
}

bool BodyReader::Whole() const { return conn_.parser_->is_done() || (direct_ && direct_left_ == 0); }

void BodyReader::For(std::string_view binding) {
  per_byte_ = codec::ReadFootprint(binding);
  form_ = binding == "multipart/form-data";
}

// What decoding a body of size bytes holds beside the body itself: its format's peak per byte,
// less the body's own byte (in memory, charged as it arrived; in its file, not in memory). A
// form read from its body's file leaves its files there as slices of it: only its values come
// into memory, and those are bounded by the form's reader.
uint64_t BodyReader::Decoding(uint64_t size, bool in_file) const {
  const uint64_t all = size * (per_byte_ > 0 ? per_byte_ - 1 : 0);
  return form_ && in_file ? std::min<uint64_t>(all, MultipartLimits{}.values) : all;
}

void BodyReader::Linger() {
  linger_left_ = kLingerBytes;
  conn_.stream_.expires_after(kLingerTime);
  Discard();
}

// Reads and drops what the client sends until it stops, or the time or the bytes of the
// lingering run out (the time-out closes the stream).
void BodyReader::Discard() {
  if (!chunk_ || chunk_size_ < kChunk) NewChunk(kChunk);
  conn_.stream_.async_read_some(asio::buffer(chunk_.get(), kChunk),
                                [this, self = conn_.shared_from_this()](beast::error_code ec, size_t n) {
                                  if (ec || n >= linger_left_) return conn_.Shut();
                                  linger_left_ -= n;
                                  Discard();
                                });
}

cause::Result<std::shared_ptr<const Body>> BodyReader::Finish() {
  cause::Result<std::shared_ptr<const Body>> body = body_->Finish();
  body_.reset();
  return body;
}

// Whether the body has a known length past what a body keeps in memory. Such a body goes to its
// file from its first piece, a large piece at a time, written off the loop (see Queue); only the
// pieces not yet written are charged.
bool BodyReader::Large() const {
  const auto length = conn_.parser_->content_length();
  return length && *length > BodyBuilder::kMemoryLimit;
}

void BodyReader::NewChunk(size_t size) {
  chunk_ = std::make_shared_for_overwrite<char[]>(size);
  chunk_size_ = size;
}

// Reads what one read of the socket gives (or what the buffer holds) into the rest of the
// piece, so that every read is progress for the watch; the body takes the piece once it is full.
void BodyReader::Read() {
  if (!chunk_) {
    // A body of a known length smaller than a piece takes only what it needs.
    const auto length = conn_.parser_->content_length();
    size_t size = kChunk;
    if (length && *length > 0 && *length < kChunk) size = static_cast<size_t>(*length);
    if (Large()) size = kLargeChunk;
    NewChunk(size);
    // A read of the socket takes no more than the read buffer has room for (at least 512
    // bytes): room for a whole read makes one read of 64 KiB rather than hundreds of small ones.
    if (chunk_size_ >= kChunk) conn_.buffer_.reserve(kChunk);
  }
  // Once the read buffer holds no more of a body of a known length, the rest is read from the
  // socket straight into the piece, up to the body's end: no copy through the read buffer, and
  // one read takes what the socket holds up to the rest of the piece.
  if (!direct_ && conn_.buffer_.size() == 0 && conn_.parser_->content_length_remaining()) {
    direct_ = true;
    direct_left_ = *conn_.parser_->content_length_remaining();
  }
  if (direct_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_size_ - filled_, direct_left_));
    conn_.stream_.async_read_some(asio::buffer(chunk_.get() + filled_, want),
                                  [this, self = conn_.shared_from_this()](beast::error_code ec, size_t n) {
                                    direct_left_ -= n;
                                    OnBody(ec, n);
                                  });
    return;
  }
  conn_.parser_->get().body().data = chunk_.get() + filled_;
  conn_.parser_->get().body().size = chunk_size_ - filled_;
  bh::async_read_some(conn_.stream_, conn_.buffer_, *conn_.parser_,
                      [this, self = conn_.shared_from_this()](beast::error_code ec, size_t) {
                        OnBody(ec, chunk_size_ - conn_.parser_->get().body().size - filled_);
                      });
}

// n: the bytes of the body that the read put in the piece.
void BodyReader::OnBody(beast::error_code ec, size_t n) {
  if (conn_.timed_out_) return conn_.TimedOut();
  // A piece that could not be written cancelled the read.
  if (stored_err_) return StoreFailed(std::exchange(stored_err_, {}));
  if (ec == bh::error::need_buffer) ec = {};
  if (ec) {
    Drop();
    return conn_.Refuse(ec);
  }
  conn_.Moved(n);
  filled_ += n;
  if (!body_) {
    body_ = std::make_shared<BodyBuilder>(conn_.match_.bound->bytes, Large() ? 0 : BodyBuilder::kMemoryLimit,
                                          conn_.state_->options.spill_budget);
    taken_ = 0;
  }
  if (taken_ + filled_ > conn_.match_.bound->bytes) return conn_.TooLarge();
  // The bytes are charged as they arrive, until they go to the body's file.
  if (!conn_.Charged(conn_.charge_.Try(n))) return;
  body_held_ += n;
  const bool done = Whole();
  if (filled_ < chunk_size_ && !done) return Read();
  taken_ += filled_;
  if (Large()) return Queue();
  cause::Error err = body_->Append(std::string_view(chunk_.get(), filled_));
  filled_ = 0;
  if (err) return StoreFailed(err);
  if (body_->Spilled()) conn_.charge_.Return(std::exchange(body_held_, 0));
  if (!done) return Read();
  BodyRead();
}

// Queues the full piece for the body's file, whose pieces are written one after the other on the
// shared pool (a write to a file may wait for the disk, and the loop serves other connections
// meanwhile), and reads the next one while they are written. At most kQueued pieces wait: with
// as many the read pauses until the oldest is written, so that the socket, not memory, holds
// what a slower disk has not taken yet. The bytes of a piece stay charged to the calls in flight
// until the piece is written.
void BodyReader::Queue() {
  queued_.push_back({std::move(chunk_), std::exchange(filled_, 0)});
  if (!storing_) StoreNext();
  if (Whole()) {
    // What is left to wait for is the file, which the peer has no part in.
    conn_.phase_ = Connection::Phase::kIdle;
    return;
  }
  if (queued_.size() >= kQueued) {
    paused_ = true;
    return;
  }
  ReadNext();
}

// Reads into a spare piece, or a new one.
void BodyReader::ReadNext() {
  if (!spares_.empty()) {
    chunk_ = std::move(spares_.back());
    spares_.pop_back();
  }
  Read();
}

void BodyReader::StoreNext() {
  storing_ = true;
  Piece piece = std::move(queued_.front());
  queued_.pop_front();
  tool::SharedRoutines().Post(
      [this, self = conn_.shared_from_this(), body = body_, piece = std::move(piece)]() mutable {
        cause::Error err = body->Append(std::string_view(piece.bytes.get(), piece.size));
        conn_.state_->Post(conn_.stream_.get_executor(),
                           [this, self, err = std::move(err), piece = std::move(piece)]() mutable {
                             OnStored(std::move(err), std::move(piece));
                           });
      });
}

void BodyReader::OnStored(cause::Error err, Piece piece) {
  storing_ = false;
  // The request ended (refused, or its connection closed) while the piece was written.
  if (!body_) return;
  // The piece's bytes are in the file now.
  conn_.charge_.Return(piece.size);
  body_held_ -= std::min<uint64_t>(piece.size, body_held_);
  // Every piece is read once the body is whole (the read that ends it queues its last piece), so
  // until then a read of the next one is in flight unless paused: its end goes on from here.
  const bool reading = !Whole() && !paused_;
  if (err) {
    if (!reading) return StoreFailed(err);
    // Answered at once rather than when the peer sends more.
    stored_err_ = std::move(err);
    conn_.stream_.cancel();
    return;
  }
  if (Whole() && queued_.empty()) return BodyRead();  // that was the last piece
  // Paused, the read could not be cancelled when the body stalled.
  if (paused_ && conn_.timed_out_) return conn_.TimedOut();
  spares_.push_back(std::move(piece.bytes));
  if (!queued_.empty()) StoreNext();
  if (!paused_) return;
  paused_ = false;
  ReadNext();
}

// The body's pieces could not be kept.
void BodyReader::StoreFailed(const cause::Error& err) {
  if (err.Same(SpillOverBudget())) return conn_.OverBudget();
  conn_.Failed(err);
}

// The whole body is in its builder: the handler runs.
void BodyReader::BodyRead() {
  ForgetPieces();
  // An idle connection keeps no room for pieces.
  conn_.buffer_.shrink_to_fit();
  if (body_->Spilled() && conn_.state_->refusing.exchange(false))
    log::Info(conn_.state_->ctx, "http: request bodies fit the budget of their files again");
  conn_.Dispatch();
}

// Drops the body being read and its pieces; a piece being written is dropped once it is.
void BodyReader::Drop() {
  body_.reset();
  ForgetPieces();
}

void BodyReader::ForgetPieces() {
  chunk_.reset();
  spares_.clear();
  queued_.clear();
  paused_ = false;
  stored_err_ = {};
}

}  // namespace mesh::http
