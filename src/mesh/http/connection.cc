// One connection of the HTTP/1.x server, from its first request to its close.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mesh/cause/log_text.h"
#include "mesh/codec/footprint.h"
#include "mesh/http/binding.h"
#include "mesh/http/multipart.h"
#include "mesh/http/request.h"
#include "mesh/http/server_state.h"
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
using Clock = Server::State::Clock;

// How long the whole header of a request may take to arrive, counted from the wait for it. A body
// and an answer have a progress time-out and a lowest rate instead (ServerOptions::body_timeout,
// min_rate), kept by one timer of the connection's own: Beast's stream timer, armed for every
// read, would cost the reading of large bodies several times over.
constexpr auto kHeaderTime = 60s;
// A connection that ends with request bytes still unread first ends its sending side, then reads
// and discards what the client still sends, for at most this long and this many bytes, and only
// then closes: closed with unread bytes, the socket would answer them with a reset, and a client
// still sending its body would see the reset instead of the answer.
constexpr auto kLingerTime = 5s;
constexpr uint64_t kLingerBytes = uint64_t{64} << 20;
// The piece of a body read at once.
constexpr size_t kChunk = 64 * 1024;
// The piece of a large body of a known length.
constexpr size_t kLargeChunk = size_t{1} << 20;
// The full pieces of such a body that may wait for its file.
constexpr size_t kQueued = 3;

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

// An answer written before any request could be read (no handler, no router); retry adds
// "Retry-After: 1".
std::string RawAnswer(std::string_view status, bool retry = false) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  if (retry) out += "Retry-After: 1\r\n";
  out += "Connection: close\r\n\r\n";
  out += status;
  return out;
}
}  // namespace

// One accepted connection, from its first request to its close.
class Connection final : public std::enable_shared_from_this<Connection> {
  // A full piece of a body on its way to the body's file.
  struct Piece {
    std::shared_ptr<char[]> bytes;
    size_t size = 0;
  };

 public:
  Connection(std::shared_ptr<Server::State> state, tcp::socket socket, std::string peer, tool::PeerHold hold)
      : state_(std::move(state)),
        stream_(std::move(socket)),
        peer_(std::move(peer)),
        hold_(std::move(hold)),
        watch_(stream_.get_executor()) {
    beast::error_code ec;
    const tcp::endpoint at = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = at.address().to_string() + ":" + std::to_string(at.port());
  }
  ~Connection() {
    std::lock_guard l(state_->mu);
    state_->live.erase(this);
  }

  void Start() { ReadHeader(); }

  // Closes the socket on the connection's own loop.
  void Drop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Shut(); });
  }

 private:
  void Shut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    // A pending wait would keep the loops running after Close while a handler still holds the
    // connection.
    watch_.cancel();
  }

  // What the progress watch looks at: nothing (a header has its own time, a handler runs), a
  // body being read or an answer being written.
  enum class Phase { kIdle, kBody, kAnswer };

  // Watches a body or an answer from now: one that moves no byte for the body time-out, or fewer
  // bytes than the lowest rate over a window of the rate, ends the connection. Progress only notes
  // the time and the bytes (Moved); the one timer, when it fires, weighs them and sleeps again for
  // what is left of the time-out or the window.
  void Watch(Phase phase) {
    phase_ = phase;
    moved_ = window_ = Clock::now();
    window_bytes_ = 0;
    if (!watch_armed_) Arm(NextWatch(moved_));
  }
  void Moved(uint64_t bytes) {
    moved_ = Clock::now();
    window_bytes_ += bytes;
  }

  // How long from now until the watch next has something to weigh.
  Clock::duration NextWatch(Clock::time_point now) const {
    const Clock::duration stall = state_->options.body_timeout - (now - moved_);
    if (!state_->options.min_rate) return stall;
    return std::min(stall, state_->options.rate_window - (now - window_));
  }

  // Whether the window of the rate has ended under the lowest rate; a window that ended above it
  // begins the next one.
  bool Slow(Clock::time_point now) {
    const Clock::duration span = now - window_;
    if (!state_->options.min_rate || span < state_->options.rate_window) return false;
    // A body that waits for its file is not the peer's doing.
    if (!paused_ && window_bytes_ < state_->options.min_rate *
                                        std::chrono::duration_cast<std::chrono::seconds>(span).count())
      return true;
    window_ = now;
    window_bytes_ = 0;
    return false;
  }

  void Arm(Clock::duration after) {
    watch_armed_ = true;
    watch_.expires_after(after);
    // A weak owner: the timer keeps neither the connection nor its socket.
    watch_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock()) self->OnWatch(ec);
    });
  }

  void OnWatch(beast::error_code ec) {
    watch_armed_ = false;
    if (ec || phase_ == Phase::kIdle) return;
    const Clock::time_point now = Clock::now();
    const char* what = phase_ == Phase::kBody ? "request body" : "answer";
    if (now - moved_ >= state_->options.body_timeout) {
      if (Server::State::Begins(state_->last_timeout))
        log::Warn(state_->ctx,
                  "http: %s of %s moved no byte for %ds: connection closed; more are not told until a minute "
                  "passes without",
                  what, cause::LogText(remote_), static_cast<int64_t>(state_->options.body_timeout.count()));
    } else if (const uint64_t moved = window_bytes_; Slow(now)) {
      if (Server::State::Begins(state_->last_slow))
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
  void End() {
    phase_ = Phase::kIdle;
    if (!parser_ || BodyWhole()) return Shut();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Shut();
    linger_left_ = kLingerBytes;
    stream_.expires_after(kLingerTime);
    Discard();
  }

  // Reads and drops what the client sends until it stops, or the time or the bytes of the
  // lingering run out (the time-out closes the stream).
  void Discard() {
    if (!chunk_ || chunk_size_ < kChunk) NewChunk(kChunk);
    stream_.async_read_some(asio::buffer(chunk_.get(), kChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || n >= self->linger_left_) return self->Shut();
                              self->linger_left_ -= n;
                              self->Discard();
                            });
  }

  void ReadHeader() {
    phase_ = Phase::kIdle;
    filled_ = 0;
    direct_ = false;
    direct_left_ = 0;
    body_held_ = 0;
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
  void ParseHeader(size_t arrived) {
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

  void OnHeader() {
    stream_.expires_never();
    auto& header = parser_->get();
    keep_ = header.keep_alive();
    http10_ = header.version() < 11;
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
    per_byte_ = codec::ReadFootprint(binding);
    form_ = binding == "multipart/form-data";
    if (!body) return Dispatch();
    const auto length = parser_->content_length();
    if (length && *length > match_.bound->bytes) return TooLarge();
    if (Large() && !SpillFits(*length, state_->options.spill_budget)) return OverBudget();
    // A body whose decoding alone could never fit in the share of one call is refused unread.
    if (length &&
        charge_.Bytes() + Decoding(*length, Large()) + (Large() ? 0 : *length) > state_->memory->Share())
      return TooLarge();
    const auto expect = header.find(bh::field::expect);
    if (expect != header.end() && beast::iequals(expect->value(), "100-continue") && header.version() >= 11) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Watch(Phase::kAnswer);
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Shut();
                          self->Watch(Phase::kBody);
                          self->ReadBody();
                        });
      return;
    }
    Watch(Phase::kBody);
    ReadBody();
  }

  // What decoding a body of size bytes holds beside the body itself: its format's peak per byte,
  // less the body's own byte (in memory, charged as it arrived; in its file, not in memory). A
  // form read from its body's file leaves its files there as slices of it: only its values come
  // into memory, and those are bounded by the form's reader.
  uint64_t Decoding(uint64_t size, bool in_file) const {
    const uint64_t all = size * (per_byte_ > 0 ? per_byte_ - 1 : 0);
    return form_ && in_file ? std::min<uint64_t>(all, MultipartLimits{}.values) : all;
  }

  // Whether the body has a known length past what a body keeps in memory. Such a body goes to its
  // file from its first piece, a large piece at a time, written off the loop (see Queue); only the
  // pieces not yet written are charged.
  bool Large() const {
    const auto length = parser_->content_length();
    return length && *length > BodyBuilder::kMemoryLimit;
  }

  // Whether the request's bytes have all been read: by the parser, or straight from the socket.
  bool BodyWhole() const { return parser_->is_done() || (direct_ && direct_left_ == 0); }

  void NewChunk(size_t size) {
    chunk_ = std::make_shared_for_overwrite<char[]>(size);
    chunk_size_ = size;
  }

  // Reads what one read of the socket gives (or what the buffer holds) into the rest of the
  // piece, so that every read is progress for the watch; the body takes the piece once it is full.
  void ReadBody() {
    if (!chunk_) {
      // A body of a known length smaller than a piece takes only what it needs.
      const auto length = parser_->content_length();
      size_t size = kChunk;
      if (length && *length > 0 && *length < kChunk) size = static_cast<size_t>(*length);
      if (Large()) size = kLargeChunk;
      NewChunk(size);
      // A read of the socket takes no more than the read buffer has room for (at least 512
      // bytes): room for a whole read makes one read of 64 KiB rather than hundreds of small ones.
      if (chunk_size_ >= kChunk) buffer_.reserve(kChunk);
    }
    // Once the read buffer holds no more of a body of a known length, the rest is read from the
    // socket straight into the piece, up to the body's end: no copy through the read buffer, and
    // one read takes what the socket holds up to the rest of the piece.
    if (!direct_ && buffer_.size() == 0 && parser_->content_length_remaining()) {
      direct_ = true;
      direct_left_ = *parser_->content_length_remaining();
    }
    if (direct_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_size_ - filled_, direct_left_));
      stream_.async_read_some(asio::buffer(chunk_.get() + filled_, want),
                              [self = shared_from_this()](beast::error_code ec, size_t n) {
                                self->direct_left_ -= n;
                                self->OnBody(ec, n);
                              });
      return;
    }
    parser_->get().body().data = chunk_.get() + filled_;
    parser_->get().body().size = chunk_size_ - filled_;
    bh::async_read_some(
        stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
          self->OnBody(ec, self->chunk_size_ - self->parser_->get().body().size - self->filled_);
        });
  }

  // n: the bytes of the body that the read put in the piece.
  void OnBody(beast::error_code ec, size_t n) {
    if (timed_out_) return TimedOut();
    // A piece that could not be written cancelled the read.
    if (stored_err_) return StoreFailed(std::exchange(stored_err_, {}));
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) {
      DropBody();
      return Refuse(ec);
    }
    Moved(n);
    filled_ += n;
    if (!body_) {
      body_ = std::make_shared<BodyBuilder>(match_.bound->bytes, Large() ? 0 : BodyBuilder::kMemoryLimit,
                                            state_->options.spill_budget);
      taken_ = 0;
    }
    if (taken_ + filled_ > match_.bound->bytes) return TooLarge();
    // The bytes are charged as they arrive, until they go to the body's file.
    if (!Charged(charge_.Try(n))) return;
    body_held_ += n;
    const bool done = BodyWhole();
    if (filled_ < chunk_size_ && !done) return ReadBody();
    taken_ += filled_;
    if (Large()) return Queue();
    cause::Error err = body_->Append(std::string_view(chunk_.get(), filled_));
    filled_ = 0;
    if (err) return StoreFailed(err);
    if (body_->Spilled()) charge_.Return(std::exchange(body_held_, 0));
    if (!done) return ReadBody();
    BodyRead();
  }

  // Queues the full piece for the body's file, whose pieces are written one after the other on the
  // shared pool (a write to a file may wait for the disk, and the loop serves other connections
  // meanwhile), and reads the next one while they are written. At most kQueued pieces wait: with
  // as many the read pauses until the oldest is written, so that the socket, not memory, holds
  // what a slower disk has not taken yet. The bytes of a piece stay charged to the calls in flight
  // until the piece is written.
  void Queue() {
    queued_.push_back({std::move(chunk_), std::exchange(filled_, 0)});
    if (!storing_) StoreNext();
    if (BodyWhole()) {
      // What is left to wait for is the file, which the peer has no part in.
      phase_ = Phase::kIdle;
      return;
    }
    if (queued_.size() >= kQueued) {
      paused_ = true;
      return;
    }
    ReadNext();
  }

  // Reads into a spare piece, or a new one.
  void ReadNext() {
    if (!spares_.empty()) {
      chunk_ = std::move(spares_.back());
      spares_.pop_back();
    }
    ReadBody();
  }

  void StoreNext() {
    storing_ = true;
    Piece piece = std::move(queued_.front());
    queued_.pop_front();
    tool::SharedRoutines().Post(
        [self = shared_from_this(), body = body_, piece = std::move(piece)]() mutable {
          cause::Error err = body->Append(std::string_view(piece.bytes.get(), piece.size));
          std::lock_guard l(self->state_->mu);
          if (self->state_->stopped) return;
          asio::post(self->stream_.get_executor(),
                     [self, err = std::move(err), piece = std::move(piece)]() mutable {
                       self->OnStored(std::move(err), std::move(piece));
                     });
        });
  }

  void OnStored(cause::Error err, Piece piece) {
    storing_ = false;
    // The request ended (refused, or its connection closed) while the piece was written.
    if (!body_) return;
    // The piece's bytes are in the file now.
    charge_.Return(piece.size);
    body_held_ -= std::min<uint64_t>(piece.size, body_held_);
    // Every piece is read once the body is whole (the read that ends it queues its last piece), so
    // until then a read of the next one is in flight unless paused: its end goes on from here.
    const bool reading = !BodyWhole() && !paused_;
    if (err) {
      if (!reading) return StoreFailed(err);
      // Answered at once rather than when the peer sends more.
      stored_err_ = std::move(err);
      stream_.cancel();
      return;
    }
    if (BodyWhole() && queued_.empty()) return BodyRead();  // that was the last piece
    // Paused, the read could not be cancelled when the body stalled.
    if (paused_ && timed_out_) return TimedOut();
    spares_.push_back(std::move(piece.bytes));
    if (!queued_.empty()) StoreNext();
    if (!paused_) return;
    paused_ = false;
    ReadNext();
  }

  // The body's pieces could not be kept.
  void StoreFailed(const cause::Error& err) {
    if (err.Same(SpillOverBudget())) return OverBudget();
    Failed(err);
  }

  // The whole body is in its builder: the handler runs.
  void BodyRead() {
    ForgetPieces();
    // An idle connection keeps no room for pieces.
    buffer_.shrink_to_fit();
    if (body_->Spilled() && state_->refusing.exchange(false))
      log::Info(state_->ctx, "http: request bodies fit the budget of their files again");
    Dispatch();
  }

  void TimedOut() {
    DropBody();
    WriteRaw(RawAnswer("408 Request Timeout"));
  }

  // Drops the body being read and its pieces; a piece being written is dropped once it is.
  void DropBody() {
    body_.reset();
    ForgetPieces();
  }

  void ForgetPieces() {
    chunk_.reset();
    spares_.clear();
    queued_.clear();
    paused_ = false;
    stored_err_ = {};
  }

  // The answer to what the parser refused: the refusal's status, or a close when the peer only
  // went away.
  void Refuse(const beast::error_code& ec) {
    const std::string_view refusal = Refusal(ec);
    if (refusal.empty()) return Shut();
    Reject(refusal, ec.message());
  }

  // Answers a request refused before any route saw it with status (and "Retry-After: 1" when
  // retry) and closes; told once for each run of such refusals.
  void Reject(std::string_view status, const std::string& why, bool retry = false) {
    if (Server::State::Begins(state_->last_refusal))
      log::Warn(state_->ctx,
                "http: request of %s refused (%s): %s; more are not told until a minute passes without",
                cause::LogText(remote_), std::string(status), why);
    WriteRaw(RawAnswer(status, retry));
  }

  // Whether a charge was taken; otherwise the request is answered: 503 when the memory has no
  // room now, the route's answer to a body too large when the call alone would pass its share.
  bool Charged(tool::MemoryBudget::Outcome outcome) {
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
  void OverBudget() {
    if (!state_->refusing.exchange(true))
      log::Warn(
          state_->ctx,
          "http: request body of %s refused (503): request body files would pass their budget of %d bytes "
          "(%d held); not told again until a body fits",
          cause::LogText(remote_), state_->options.spill_budget, SpilledBytes());
    Unread("http: request body files over their budget", 503);
  }

  // The route's answer to a body larger than it takes; the rest of the body is discarded unread.
  void TooLarge() { Unread(match_.bound->text, match_.bound->status); }

  // The memory of the calls in flight has no room for the body: 503, and the rest of the body is
  // discarded unread.
  void Busy() { Unread("http: too much memory held by calls in flight", 503, true); }

  // The body could not be kept (its temporary file failed): 500, and the connection ends.
  void Failed(const cause::Error& err) {
    log::Error(state_->ctx, "http: request body of %s: %s", cause::LogText(remote_), err.Text());
    Unread("Internal Server Error", 500);
  }

  // Drops the body and what it holds and answers the plain error text with status (and
  // "Retry-After: 1" when retry); the connection ends after the answer.
  void Unread(std::string_view text, int status, bool retry = false) {
    DropBody();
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
  void Dispatch() {
    phase_ = Phase::kIdle;
    // Decoding the body begins with the handler.
    if (body_ && !Charged(charge_.Try(Decoding(body_->Size(), body_->Spilled())))) return;
    request_->headers = std::move(static_cast<bh::fields&>(parser_->get()));
    if (body_) {
      cause::Result<std::shared_ptr<const Body>> body = body_->Finish();
      body_.reset();
      if (body.err) return Failed(body.err);
      request_->body = std::move(body.value);
    }
    if (match_.bound->on_loop || (match_.bound->on_loop_for && match_.bound->on_loop_for(*request_))) {
      BufferedResponse w;
      Run(w, *request_, match_);
      charge_.Release();
      const bool head = request_->method == "HEAD";
      return Send(std::move(w), head, true);
    }
    // The handler's charge ends when it is done.
    auto charge = std::make_shared<tool::MemoryBudget::Charge>(std::move(charge_));
    tool::SharedRoutines().Post(
        [self = shared_from_this(), request = std::move(request_), match = std::move(match_), charge] {
          BufferedResponse w;
          self->Run(w, *request, match);
          charge->Release();
          const bool head = request->method == "HEAD";
          std::lock_guard l(self->state_->mu);
          if (self->state_->stopped) return;
          asio::post(self->stream_.get_executor(),
                     [self, w = std::move(w), head]() mutable { self->Send(std::move(w), head, true); });
        });
  }

  // The route's handler; a crash that escapes it is told and answered 500.
  void Run(BufferedResponse& w, const Request& request, const Match& match) {
    try {
      (*match.handle)(w, request, match.params);
    } catch (...) {
      log::Error(state_->ctx, "http: panic serving %s: %v", cause::LogText(remote_),
                 log::internal::AbortReason());
      if (!w.Status()) PlainError(w, "Internal Server Error", 500);
    }
  }

  // Answers on the loop (no handler ran); keep says whether the connection may stay.
  void Answer(BufferedResponse w, bool keep) {
    Send(std::move(w), request_ && request_->method == "HEAD", keep);
  }

  void Send(BufferedResponse w, bool head, bool keep) {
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
    Watch(Phase::kAnswer);
    WriteSome(std::move(out), keep);
  }

  // Says in the answer whether the connection stays: an HTTP/1.0 one stays only when the answer
  // says "keep-alive" (HTTP/1.1 answers stay unless they say "close").
  template <class B>
  void KeepAlive(bh::response<B>& res, bool keep) const {
    res.keep_alive(keep);
    if (keep && http10_) res.set(bh::field::connection, "keep-alive");
  }

  // An answer being written: the message and its serializer.
  struct Out {
    explicit Out(std::shared_ptr<bh::response<bh::string_body>> r) : res(std::move(r)), serializer(*res) {}
    std::shared_ptr<bh::response<bh::string_body>> res;
    bh::response_serializer<bh::string_body> serializer;
  };

  // Writes the answer one write of the socket at a time, each one progress for the watch.
  void WriteSome(std::shared_ptr<Out> out, bool keep) {
    Out& o = *out;
    bh::async_write_some(
        stream_, o.serializer,
        [self = shared_from_this(), out = std::move(out), keep](beast::error_code ec, size_t n) {
          if (ec) return self->Shut();
          self->Moved(n);
          if (!out->serializer.is_done()) return self->WriteSome(out, keep);
          if (!keep) return self->End();
          self->ReadHeader();
        });
  }

  // A streamed answer: the head, then the body piece by piece, each piece read on the shared pool
  // and written from the loop before the next is read.
  void SendStream(BufferedResponse w, bool head, bool keep) {
    keep = keep && keep_;
    auto res = std::make_shared<bh::response<bh::empty_body>>();
    Head(*res, w);
    res->content_length(w.SourceLength());
    KeepAlive(*res, keep);
    auto serializer = std::make_shared<bh::response_serializer<bh::empty_body>>(*res);
    std::shared_ptr<BodySource> source = head ? nullptr : w.Source();
    const uint64_t left = head ? 0 : w.SourceLength();
    Watch(Phase::kAnswer);
    bh::async_write_header(stream_, *serializer,
                           [self = shared_from_this(), res, serializer, source, left, keep](
                               beast::error_code ec, size_t n) mutable {
                             if (ec) return self->Shut();
                             self->Moved(n);
                             self->Pump(std::move(source), left, keep);
                           });
  }

  // Sends the next piece of a streamed body, left bytes of which are still to go.
  void Pump(std::shared_ptr<BodySource> source, uint64_t left, bool keep) {
    if (left == 0) {
      source.reset();
      if (!keep) return End();
      return ReadHeader();
    }
    tool::SharedRoutines().Post([self = shared_from_this(), source = std::move(source), left,
                                 keep]() mutable {
      auto piece = std::make_shared<std::string>(static_cast<size_t>(std::min<uint64_t>(left, kChunk)), '\0');
      cause::Result<size_t> got;
      try {
        got = source->Read(piece->data(), piece->size());
      } catch (...) {
        got.err = cause::Errorf("%v", log::internal::AbortReason());
      }
      if (!got.err && got.value == 0) got.err = cause::Errorf("the body ended %d bytes short", left);
      if (got.err) {
        log::Error(self->state_->ctx, "http: streaming the answer to %s: %s", cause::LogText(self->remote_),
                   got.err.Text());
        source.reset();
      }
      piece->resize(got.err ? 0 : std::min(got.value, piece->size()));
      std::lock_guard l(self->state_->mu);
      if (self->state_->stopped) return;
      asio::post(
          self->stream_.get_executor(), [self, piece, source = std::move(source), left, keep]() mutable {
            if (!source) return self->Shut();
            asio::async_write(
                self->stream_, asio::buffer(*piece),
                [self, piece, source = std::move(source), left, keep](beast::error_code ec, size_t) mutable {
                  if (ec) return self->Shut();
                  self->Moved(piece->size());
                  self->Pump(std::move(source), left - piece->size(), keep);
                });
          });
    });
  }

  void WriteRaw(std::string text) {
    charge_.Release();
    auto out = std::make_shared<std::string>(std::move(text));
    Watch(Phase::kAnswer);
    asio::async_write(stream_, asio::buffer(*out),
                      [self = shared_from_this(), out](beast::error_code ec, size_t) {
                        if (ec) return self->Shut();
                        self->End();
                      });
  }

  const std::shared_ptr<Server::State> state_;
  beast::tcp_stream stream_;
  const std::string peer_;  // the peer's address, without the port
  std::string remote_;
  tool::PeerHold hold_;  // the connection's place in its peer's share
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<char[]> chunk_;  // chunk_size_ bytes, left as allocated: reads fill it
  size_t chunk_size_ = 0;
  size_t filled_ = 0;         // bytes of the body in chunk_ that the body builder has not taken yet
  bool direct_ = false;       // the rest of the body is read from the socket, past the parser
  uint64_t direct_left_ = 0;  // the bytes of the body still to read so
  // The request being read.
  std::shared_ptr<Request> request_;
  Match match_;
  std::shared_ptr<BodyBuilder> body_;            // shared with the write of a piece in flight
  uint64_t taken_ = 0;                           // bytes of the body handed to body_
  std::vector<std::shared_ptr<char[]>> spares_;  // pieces written, to be read into again
  std::deque<Piece> queued_;                     // full pieces not yet handed to the file
  bool storing_ = false;                         // a piece is being written
  bool paused_ = false;                          // no read until the oldest queued piece is written
  cause::Error stored_err_;                      // a failed write; the cancelled read's end answers it
  // What the request holds of the memory of the calls in flight (its header, the bytes of its body
  // in memory, then their decoding), until its handler is done.
  tool::MemoryBudget::Charge charge_;
  uint64_t per_byte_ = 0;   // the request's peak per body byte, by its format
  bool form_ = false;       // the body is read as a multipart form
  uint64_t body_held_ = 0;  // bytes of the body charged, in memory
  size_t header_room_ = 0;  // the room of buffer_ charged for the header

  bool keep_ = true;
  bool http10_ = false;       // the request is HTTP/1.0
  uint64_t linger_left_ = 0;  // bytes that lingering still discards
  // The progress watch.
  asio::steady_timer watch_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point moved_;    // the last progress
  Clock::time_point window_;   // the start of the rate's window
  uint64_t window_bytes_ = 0;  // bytes moved in the window
  bool watch_armed_ = false;   // a wait of watch_ is pending
  bool timed_out_ = false;     // the body stalled: its read is being cancelled
};

std::shared_ptr<Connection> NewConnection(std::shared_ptr<Server::State> state, tcp::socket socket,
                                          std::string peer, tool::PeerHold hold) {
  return std::make_shared<Connection>(std::move(state), std::move(socket), std::move(peer), std::move(hold));
}
void Start(const std::shared_ptr<Connection>& connection) { connection->Start(); }
void Drop(const std::shared_ptr<Connection>& connection) { connection->Drop(); }

}  // namespace mesh::http
