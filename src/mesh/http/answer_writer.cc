// The answer of the HTTP/1.x server to a request: its head, then its body, buffered or streamed.
#include "mesh/http/answer_writer.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <utility>

#include "mesh/cause/log_text.h"
#include "mesh/http/connection.h"
#include "mesh/log/log.h"
#include "mesh/tool/pool.h"

namespace mesh::http {

namespace asio = ::boost::asio;
namespace beast = ::boost::beast;
namespace bh = ::boost::beast::http;

namespace {

// The piece of a streamed body read and written at once.
constexpr size_t kPiece = 64 * 1024;

// The "Date" header's text of now, made once a second per thread.
const std::string& DateText() {
  thread_local std::time_t made = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    made = now;
  }
  return text;
}

// The status line and headers of an answer as its handler left them, with "Date" when it set none.
template <class B>
void Head(bh::response<B>& res, BufferedResponse& w) {
  static_cast<bh::fields&>(res) = std::move(w.Fields());
  res.result(static_cast<unsigned>(w.Status() ? w.Status() : 200));
  res.version(11);
  if (res.find(bh::field::date) == res.end()) res.set(bh::field::date, DateText());
}

}  // namespace

// An answer being written: the message and its serializer.
struct AnswerWriter::Out {
  explicit Out(std::shared_ptr<bh::response<bh::string_body>> r) : res(std::move(r)), serializer(*res) {}
  std::shared_ptr<bh::response<bh::string_body>> res;
  bh::response_serializer<bh::string_body> serializer;
};

void AnswerWriter::For(bool keep_alive, bool http10) {
  keep_ = keep_alive;
  http10_ = http10;
}

std::string AnswerWriter::RawAnswer(std::string_view status, bool retry) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  if (retry) out += "Retry-After: 1\r\n";
  out += "Connection: close\r\n\r\n";
  out += status;
  return out;
}

void AnswerWriter::Send(BufferedResponse w, bool head, bool keep) {
  if (w.Source()) return SendStream(std::move(w), head, keep);
  keep = keep && keep_;
  auto res = std::make_shared<bh::response<bh::string_body>>();
  Head(*res, w);
  const size_t size = w.Body().size();
  if (head) {
    res->content_length(size);
  } else {
    res->body() = std::move(w.MutableBody());
    res->prepare_payload();
  }
  KeepAlive(*res, keep);
  auto out = std::make_shared<Out>(std::move(res));
  conn_.Watch(Connection::Phase::kAnswer);
  WriteSome(std::move(out), keep);
}

// Says in the answer whether the connection stays: an HTTP/1.0 one stays only when the answer
// says "keep-alive" (HTTP/1.1 answers stay unless they say "close").
template <class B>
void AnswerWriter::KeepAlive(bh::response<B>& res, bool keep) const {
  res.keep_alive(keep);
  if (keep && http10_) res.set(bh::field::connection, "keep-alive");
}

// Writes the answer one write of the socket at a time, each one progress for the watch.
void AnswerWriter::WriteSome(std::shared_ptr<Out> out, bool keep) {
  Out& o = *out;
  bh::async_write_some(
      conn_.stream_, o.serializer,
      [this, self = conn_.shared_from_this(), out = std::move(out), keep](beast::error_code ec, size_t n) {
        if (ec) return conn_.Shut();
        conn_.Moved(n);
        if (!out->serializer.is_done()) return WriteSome(out, keep);
        if (!keep) return conn_.End();
        conn_.ReadHeader();
      });
}

// A streamed answer: the head, then the body piece by piece, each piece read on the shared pool
// and written from the loop before the next is read.
void AnswerWriter::SendStream(BufferedResponse w, bool head, bool keep) {
  keep = keep && keep_;
  auto res = std::make_shared<bh::response<bh::empty_body>>();
  Head(*res, w);
  res->content_length(w.SourceLength());
  KeepAlive(*res, keep);
  auto serializer = std::make_shared<bh::response_serializer<bh::empty_body>>(*res);
  std::shared_ptr<BodySource> source = head ? nullptr : w.Source();
  const uint64_t left = head ? 0 : w.SourceLength();
  conn_.Watch(Connection::Phase::kAnswer);
  bh::async_write_header(conn_.stream_, *serializer,
                         [this, self = conn_.shared_from_this(), res, serializer, source, left, keep](
                             beast::error_code ec, size_t n) mutable {
                           if (ec) return conn_.Shut();
                           conn_.Moved(n);
                           Pump(std::move(source), left, keep);
                         });
}

// Sends the next piece of a streamed body, left bytes of which are still to go.
void AnswerWriter::Pump(std::shared_ptr<BodySource> source, uint64_t left, bool keep) {
  if (left == 0) {
    source.reset();
    if (!keep) return conn_.End();
    return conn_.ReadHeader();
  }
  tool::SharedRoutines().Post([this, self = conn_.shared_from_this(), source = std::move(source), left,
                               keep]() mutable {
    auto piece = std::make_shared<std::string>(static_cast<size_t>(std::min<uint64_t>(left, kPiece)), '\0');
    cause::Result<size_t> got;
    try {
      got = source->Read(piece->data(), piece->size());
    } catch (...) {
      got.err = cause::Errorf("%v", log::AbortReason());
    }
    if (!got.err && got.value == 0) got.err = cause::Errorf("the body ended %d bytes short", left);
    if (got.err) {
      log::Error(conn_.state_->ctx, "http: streaming the answer to %s: %s", cause::LogText(conn_.remote_),
                 got.err.Text());
      source.reset();
    }
    piece->resize(got.err ? 0 : std::min(got.value, piece->size()));
    conn_.state_->Post(conn_.stream_.get_executor(),
                       [this, self, piece, source = std::move(source), left, keep]() mutable {
                         if (!source) return conn_.Shut();
                         asio::async_write(conn_.stream_, asio::buffer(*piece),
                                           [this, self, piece, source = std::move(source), left, keep](
                                               beast::error_code ec, size_t) mutable {
                                             if (ec) return conn_.Shut();
                                             conn_.Moved(piece->size());
                                             Pump(std::move(source), left - piece->size(), keep);
                                           });
                       });
  });
}

void AnswerWriter::Raw(std::string text) {
  conn_.charge_.Release();
  auto out = std::make_shared<std::string>(std::move(text));
  conn_.Watch(Connection::Phase::kAnswer);
  asio::async_write(conn_.stream_, asio::buffer(*out),
                    [this, self = conn_.shared_from_this(), out](beast::error_code ec, size_t) {
                      if (ec) return conn_.Shut();
                      conn_.End();
                    });
}

}  // namespace mesh::http
