// The answer of one HTTP request as a handler writes it, and the plain-error form.
//
// A handler sets headers, sends a status once and writes the body; the server sends the whole
// answer when the handler returns. A write without a status sends 200 first. Headers set after
// the status has gone out are not sent. When the answer has a body and no "Content-Type", the
// type is sniffed from its first bytes, as a browser would. A body too large to hold (a file) is
// streamed instead: the server sends the head and then reads the source piece by piece on the
// shared pool, never more than one piece at a time in memory.
//
// Thread-safe: no; one request's handler owns its writer.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::http {

// A body that the server reads piece by piece while it sends it. Released once the answer is out
// or the connection has ended, on the shared pool or the connection's loop.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes into out; 0 at the end. One task at a time.
  virtual cause::Result<size_t> Read(char* out, size_t n) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers still to be sent; after WriteHeader, a scratch set that is never sent.
  virtual ::boost::beast::http::fields& Header() = 0;
  // Sends the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, sending 200 first when no status went out yet.
  virtual cause::Error Write(std::string_view bytes) = 0;
  // Sends the status (200 when none went out yet) with "Content-Length" length, and then the
  // length bytes of source as the body, in place of anything written. A source that ends early or
  // fails ends the connection. HEAD answers send the head only.
  virtual void Stream(std::shared_ptr<BodySource> source, uint64_t length) = 0;
};

// The writer that keeps the whole answer for the server to send.
class BufferedResponse final : public ResponseWriter {
 public:
  ::boost::beast::http::fields& Header() override { return status_ ? scratch_ : fields_; }
  void WriteHeader(int status) override;
  cause::Error Write(std::string_view bytes) override;
  void Stream(std::shared_ptr<BodySource> source, uint64_t length) override;

  // The streamed body and its length; null when the body is the one written.
  const std::shared_ptr<BodySource>& Source() const { return source_; }
  uint64_t SourceLength() const { return source_length_; }

  // The status sent (200 when only the body was written, 0 when nothing was).
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  // The headers to send, with the sniffed "Content-Type" when the answer needs one.
  ::boost::beast::http::fields& Fields();
  std::string& MutableBody() { return body_; }

 private:
  int status_ = 0;
  ::boost::beast::http::fields fields_;
  ::boost::beast::http::fields scratch_;
  std::string body_;
  std::shared_ptr<BodySource> source_;
  uint64_t source_length_ = 0;
};

// The content type of data by its first bytes: a small subset of the sniffing that browsers do
// (HTML, XML, PDF, the common images, gzip and zip), else "text/plain; charset=utf-8" for text
// and "application/octet-stream" for binary bytes.
std::string_view DetectContentType(std::string_view data);

// The plain-error answer: text and a line feed, "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the status.
void PlainError(ResponseWriter& w, std::string_view text, int status);

// "404 page not found" with 404.
void NotFound(ResponseWriter& w);

}  // namespace mesh::http
