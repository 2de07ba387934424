// The answer of the HTTP/1.x server to a request: its head, then its body, buffered or streamed.
//
// The head is the status and the headers the handler left, with "Date" when it set none and the
// connection's keep-alive: an HTTP/1.0 request's connection stays only when the answer says
// "keep-alive", an HTTP/1.1 one unless it says "close". A buffered body is written one write of
// the socket at a time, each one progress of the connection's watch; a streamed body (a file)
// follows its head one piece of 64 KiB at a time, each read on the shared pool and written from
// the connection's loop before the next is read. When the answer is out, the connection reads its
// next request or ends; a failed write closes it.
//
// Thread-safe: one writer per connection, a part of it, used on the connection's loop only; the
// reads of a streamed body run on the shared pool, and their ends come back to the loop while
// serving has not ended.
#pragma once

#include <boost/beast/http/message.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/http/response.h"

namespace mesh::http {

class Connection;

class AnswerWriter {
 public:
  // REQUIRES: conn outlives the writer (the writer is a part of it).
  explicit AnswerWriter(Connection& conn) : conn_(conn) {}
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;

  // What the request's header says of its connection: whether it asks to stay, and whether it is
  // HTTP/1.0.
  void For(bool keep_alive, bool http10);
  // Writes the answer w, with no body when head; keep: whether the connection may stay after it
  // (it stays only when the request asked for that too).
  void Send(BufferedResponse w, bool head, bool keep);
  // Writes text as it is and ends the connection; the request lets go of its charge first.
  void Raw(std::string text);

  // An answer written before any request could be read (no handler, no router); retry adds
  // "Retry-After: 1".
  static std::string RawAnswer(std::string_view status, bool retry = false);

 private:
  struct Out;

  template <class B>
  void KeepAlive(::boost::beast::http::response<B>& res, bool keep) const;
  void WriteSome(std::shared_ptr<Out> out, bool keep);
  void SendStream(BufferedResponse w, bool head, bool keep);
  void Pump(std::shared_ptr<BodySource> source, uint64_t left, bool keep);

  Connection& conn_;
  // The rest is used on the connection's loop only.
  bool keep_ = true;
  bool http10_ = false;  // the request is HTTP/1.0
};

}  // namespace mesh::http
