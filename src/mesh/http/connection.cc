// One connection of the HTTP/1.x server, from its first request to its close.
#include "mesh/http/connection.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "mesh/cause/log_text.h"
#include "mesh/http/binding.h"
#include "mesh/http/request.h"
#include "mesh/http/wire.h"
#include "mesh/log/log.h"
#include "mesh/tool/memory.h"
#include "mesh/tool/pool.h"

namespace mesh::http {

namespace asio = ::boost::asio;
namespace beast = ::boost::beast;
namespace bh = ::boost::beast::http;
using asio::ip::tcp;

namespace {

using namespace std::chrono_literals;
using Clock = ServerShared::Clock;

// How long the whole header of a request may take to arrive, counted from the wait for it. A body
// and an answer have a progress time-out and a lowest rate instead (ServerOptions::body_timeout,
// min_rate), kept by one timer of the connection's own: Beast's stream timer, armed for every
// read, would cost the reading of large bodies several times over.
constexpr auto kHeaderTime = 60s;
constexpr size_t kChunk = BodyReader::kChunk;

}  // namespace

Connection::Connection(std::shared_ptr<ServerShared> state, tcp::socket socket, std::string peer,
                       tool::PeerHold hold)
    : state_(std::move(state)),
      stream_(std::move(socket)),
      peer_(std::move(peer)),
      hold_(std::move(hold)),
      watch_(stream_.get_executor()) {
  beast::error_code ec;
  const tcp::endpoint at = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = at.address().to_string() + ":" + std::to_string(at.port());
}

Connection::~Connection() { state_->Remove(this); }

void Connection::Start() { ReadHeader(); }

// Closes the socket on the connection's own loop.
void Connection::Drop() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Shut(); });
}

void Connection::Shut() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  // A pending wait would keep the loops running after Close while a handler still holds the
  // connection.
  watch_.cancel();
}

// Watches a body or an answer from now: one that moves no byte for the body time-out, or fewer
// bytes than the lowest rate over a window of the rate, ends the connection. Progress only notes
// the time and the bytes (Moved); the one timer, when it fires, weighs them and sleeps again for
// what is left of the time-out or the window.
void Connection::Watch(Phase phase) {
  phase_ = phase;
  moved_ = window_ = Clock::now();
  window_bytes_ = 0;
  if (!watch_armed_) Arm(NextWatch(moved_));
}

void Connection::Moved(uint64_t bytes) {
  moved_ = Clock::now();
  window_bytes_ += bytes;
}

// How long from now until the watch next has something to weigh.
Clock::duration Connection::NextWatch(Clock::time_point now) const {
  const Clock::duration stall = state_->options.body_timeout - (now - moved_);
  if (!state_->options.min_rate) return stall;
  return std::min(stall, state_->options.rate_window - (now - window_));
}

// Whether the window of the rate has ended under the lowest rate; a window that ended above it
// begins the next one.
bool Connection::Slow(Clock::time_point now) {
  const Clock::duration span = now - window_;
  if (!state_->options.min_rate || span < state_->options.rate_window) return false;
  // A body that waits for its file is not the peer's doing.
  if (!reader_.Paused() && window_bytes_ < state_->options.min_rate *
                                               std::chrono::duration_cast<std::chrono::seconds>(span).count())
    return true;
  window_ = now;
  window_bytes_ = 0;
  return false;
}

void Connection::Arm(Clock::duration after) {
  watch_armed_ = true;
  watch_.expires_after(after);
  // A weak owner: the timer keeps neither the connection nor its socket.
  watch_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (auto self = weak.lock()) self->OnWatch(ec);
  });
}

void Connection::OnWatch(beast::error_code ec) {
  watch_armed_ = false;
  if (ec || phase_ == Phase::kIdle) return;
  const Clock::time_point now = Clock::now();
  const char* what = phase_ == Phase::kBody ? "request body" : "answer";
  if (now - moved_ >= state_->options.body_timeout) {
    if (ServerShared::Begins(state_->last_timeout))
      log::Warn(state_->ctx,
                "http: %s of %s moved no byte for %ds: connection closed; more are not told until a minute "
                "passes without",
                what, cause::LogText(remote_), static_cast<int64_t>(state_->options.body_timeout.count()));
  } else if (const uint64_t moved = window_bytes_; Slow(now)) {
    if (ServerShared::Begins(state_->last_slow))
      log::Warn(
          state_->ctx,
          "http: %s of %s moved %d bytes in %ds, under the lowest rate of %d bytes a second: connection "
          "closed; more are not told until a minute passes without",
          what, cause::LogText(remote_), moved,
          static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - window_).count()),
          state_->options.min_rate);
  } else {
    return Arm(NextWatch(now));
  }
  if (phase_ == Phase::kBody) {
    // The read ends aborted, and OnBody answers 408.
    timed_out_ = true;
    phase_ = Phase::kIdle;
    stream_.cancel();
    return;
  }
  // A peer that does not read: the answer's queued bytes go with a reset, rather than stay with
  // the kernel for a peer that may never take them.
  beast::error_code ignored;
  stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream_.close();
}

// Ends the connection once its last answer is out: at once, or lingering while the request's
// bytes have not all been read.
void Connection::End() {
  phase_ = Phase::kIdle;
  if (!parser_ || reader_.Whole()) return Shut();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Shut();
  reader_.Linger();
}

void Connection::ReadHeader() {
  phase_ = Phase::kIdle;
  reader_.Reset();
  // A room grown by a long header of the last request is not kept for the next.
  if (buffer_.capacity() > 2 * kChunk && buffer_.size() <= kChunk) buffer_.shrink_to_fit();
  header_room_ = 0;
  parser_.emplace();
  // Each request charges what it holds from its first byte until its handler is done.
  charge_ = state_->memory->Open(peer_);
  stream_.expires_after(kHeaderTime);
  ParseHeader(buffer_.size());
}

// Charges what the arrived bytes of the header hold (their copy in the parsed fields, and the
// read buffer's room as it grows for them), then parses what the buffer holds, and reads more
// until the header is whole. A header that the memory of the calls in flight has no room for is
// answered 503 (431 when the share of one call could never hold it).
void Connection::ParseHeader(size_t arrived) {
  const size_t room = std::max(header_room_, buffer_.capacity());
  const uint64_t holds = arrived + (room - header_room_);
  header_room_ = room;
  switch (charge_.Try(holds)) {
    case tool::MemoryBudget::Outcome::kTaken:
      break;
    case tool::MemoryBudget::Outcome::kBusy:
      return Reject("503 Service Unavailable", "too much memory held by calls in flight", true);
    case tool::MemoryBudget::Outcome::kTooLarge:
      return Reject("431 Request Header Fields Too Large", "past the share of one call's memory");
  }
  if (buffer_.size() > 0) {
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != bh::error::need_more) return Refuse(ec);
    if (parser_->is_header_done()) {
      // What follows the header in the buffer is charged as what it is, once it is read.
      charge_.Return(buffer_.size());
      return OnHeader();
    }
  }
  stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kChunk)),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            // The end of the stream, a failed read or the header's time: closed.
                            if (ec) return self->Shut();
                            self->buffer_.commit(n);
                            self->ParseHeader(n);
                          });
}

void Connection::OnHeader() {
  stream_.expires_never();
  auto& header = parser_->get();
  writer_.For(header.keep_alive(), header.version() < 11);
  const std::string_view framing = FramingRefusal(*parser_);
  if (!framing.empty()) return Reject(framing, "its Transfer-Encoding");
  request_ = std::make_shared<Request>();
  request_->remote = remote_;
  if (!ReadRequestLine(*parser_, *request_)) return Reject("400 Bad Request", "its target");
  if (request_->target == "*") {
    BufferedResponse w;
    w.WriteHeader(200);
    return Answer(std::move(w), parser_->is_done());
  }

  match_ = state_->router->Lookup(request_->method, request_->path);
  const bool body = !parser_->is_done();
  if (match_.kind != Match::Kind::kRoute) {
    // Answered without reading a body, which the connection's end then discards.
    BufferedResponse w;
    Router::Answer(w, request_->method, request_->query, match_);
    return Answer(std::move(w), !body);
  }
  request_->binding = &BindingFor(request_->method, ContentTypeOf(header));
  const std::string_view binding = request_->binding->Name();
  reader_.For(binding);
  if (!body) return Dispatch();
  const auto length = parser_->content_length();
  if (length && *length > match_.bound->bytes) return TooLarge();
  if (reader_.Large() && !SpillFits(*length, state_->options.spill_budget)) return OverBudget();
  // A body whose decoding alone could never fit in the share of one call is refused unread.
  if (length &&
      charge_.Bytes() + reader_.Decoding(*length, reader_.Large()) + (reader_.Large() ? 0 : *length) >
          state_->memory->Share())
    return TooLarge();
  const auto expect = header.find(bh::field::expect);
  if (expect != header.end() && beast::iequals(expect->value(), "100-continue") && header.version() >= 11) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Watch(Phase::kAnswer);
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Shut();
                        self->Watch(Phase::kBody);
                        self->reader_.Read();
                      });
    return;
  }
  Watch(Phase::kBody);
  reader_.Read();
}

void Connection::TimedOut() {
  reader_.Drop();
  writer_.Raw(AnswerWriter::RawAnswer("408 Request Timeout"));
}

// The answer to what the parser refused: the refusal's status, or a close when the peer only
// went away.
void Connection::Refuse(const beast::error_code& ec) {
  const std::string_view refusal = Refusal(ec);
  if (refusal.empty()) return Shut();
  Reject(refusal, ec.message());
}

// Answers a request refused before any route saw it with status (and "Retry-After: 1" when
// retry) and closes; told once for each run of such refusals.
void Connection::Reject(std::string_view status, const std::string& why, bool retry) {
  if (ServerShared::Begins(state_->last_refusal))
    log::Warn(state_->ctx,
              "http: request of %s refused (%s): %s; more are not told until a minute passes without",
              cause::LogText(remote_), std::string(status), why);
  writer_.Raw(AnswerWriter::RawAnswer(status, retry));
}

// Whether a charge was taken; otherwise the request is answered: 503 when the memory has no
// room now, the route's answer to a body too large when the call alone would pass its share.
bool Connection::Charged(tool::MemoryBudget::Outcome outcome) {
  if (outcome == tool::MemoryBudget::Outcome::kTaken) return true;
  if (outcome == tool::MemoryBudget::Outcome::kTooLarge) {
    TooLarge();
  } else {
    Busy();
  }
  return false;
}

// A body that the temporary files of the process have no room for (the budget is shared by all
// connections, so room comes back as their bodies go): 503, told once while bodies are refused.
void Connection::OverBudget() {
  if (!state_->refusing.exchange(true))
    log::Warn(
        state_->ctx,
        "http: request body of %s refused (503): request body files would pass their budget of %d bytes "
        "(%d held); not told again until a body fits",
        cause::LogText(remote_), state_->options.spill_budget, SpilledBytes());
  Unread("http: request body files over their budget", 503);
}

// The body could not be kept (its temporary file failed): 500, and the connection ends.
void Connection::Failed(const cause::Error& err) {
  log::Error(state_->ctx, "http: request body of %s: %s", cause::LogText(remote_), err.Text());
  Unread("Internal Server Error", 500);
}

// Drops the body and what it holds and answers the plain error text with status (and
// "Retry-After: 1" when retry); the connection ends after the answer.
void Connection::Unread(std::string_view text, int status, bool retry) {
  reader_.Drop();
  charge_.Release();
  BufferedResponse w;
  if (retry) w.Header().set(bh::field::retry_after, "1");
  PlainError(w, text, status);
  Answer(std::move(w), false);
}

// Runs the route's handler: on the connection's loop when the route never blocks (for every
// request or for this one), else on the shared pool, from which the answer comes back on the
// connection's loop: a handler that may block never holds a loop, whose other connections would
// wait for it.
void Connection::Dispatch() {
  phase_ = Phase::kIdle;
  // Decoding the body begins with the handler.
  const BodyBuilder* body = reader_.Builder();
  if (body && !Charged(charge_.Try(reader_.Decoding(body->Size(), body->Spilled())))) return;
  request_->headers = std::move(static_cast<bh::fields&>(parser_->get()));
  if (body) {
    cause::Result<std::shared_ptr<const Body>> whole = reader_.Finish();
    if (whole.err) return Failed(whole.err);
    request_->body = std::move(whole.value);
  }
  if (match_.bound->on_loop || (match_.bound->on_loop_for && match_.bound->on_loop_for(*request_))) {
    BufferedResponse w;
    Run(w, *request_, match_);
    charge_.Release();
    const bool head = request_->method == "HEAD";
    return writer_.Send(std::move(w), head, true);
  }
  // The handler's charge ends when it is done.
  auto charge = std::make_shared<tool::MemoryBudget::Charge>(std::move(charge_));
  tool::SharedRoutines().Post(
      [self = shared_from_this(), request = std::move(request_), match = std::move(match_), charge] {
        BufferedResponse w;
        self->Run(w, *request, match);
        charge->Release();
        const bool head = request->method == "HEAD";
        self->state_->Post(self->stream_.get_executor(), [self, w = std::move(w), head]() mutable {
          self->writer_.Send(std::move(w), head, true);
        });
      });
}

// The route's handler; a crash that escapes it is told and answered 500.
void Connection::Run(BufferedResponse& w, const Request& request, const Match& match) {
  try {
    (*match.handle)(w, request, match.params);
  } catch (...) {
    log::Error(state_->ctx, "http: panic serving %s: %v", cause::LogText(remote_), log::AbortReason());
    if (!w.Status()) PlainError(w, "Internal Server Error", 500);
  }
}

// Answers on the loop (no handler ran); keep says whether the connection may stay.
void Connection::Answer(BufferedResponse w, bool keep) {
  writer_.Send(std::move(w), request_ && request_->method == "HEAD", keep);
}

}  // namespace mesh::http
