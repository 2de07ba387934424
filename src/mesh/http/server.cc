// The HTTP/1.x server of the provider.
#include "mesh/http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mesh/cause/log_text.h"
#include "mesh/codec/footprint.h"
#include "mesh/http/binding.h"
#include "mesh/http/request.h"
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

// How long the whole header of a request may take to arrive, counted from the wait for it. The
// body has no time limit: Beast's stream timer, armed for every read, would cost the reading of
// large bodies several times over.
constexpr auto kHeaderTime = 60s;
// A connection that ends with request bytes still unread first ends its sending side, then reads
// and discards what the client still sends, for at most this long and this many bytes, and only
// then closes: closed with unread bytes, the socket would answer them with a reset, and a client
// still sending its body would see the reset instead of the answer.
constexpr auto kLingerTime = 5s;
constexpr uint64_t kLingerBytes = uint64_t{64} << 20;
// The piece of a body read at once.
constexpr size_t kChunk = 64 * 1024;
// Event-loop threads at most: the loops only move bytes and parse headers.
constexpr unsigned kMaxLoops = 4;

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

// An answer written before any request could be read (no handler, no router).
std::string RawAnswer(std::string_view status) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += status;
  return out;
}

}  // namespace

class Connection;

struct Server::State {
  std::shared_ptr<const Router> router;
  macro::ContextPtr ctx;
  asio::io_context io;
  // The acceptor's operations and its close run on one strand.
  tcp::acceptor acceptor{asio::make_strand(io)};
  std::string address;

  std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  bool serving = false;  // Serve runs the loops
  bool stopped = false;  // serving has ended: no answer is posted to the loops any more
  int port = 0;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live;
};

// One accepted connection, from its first request to its close.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> state, tcp::socket socket)
      : state_(std::move(state)), stream_(std::move(socket)) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  ~Connection() {
    std::lock_guard l(state_->mu);
    state_->live.erase(this);
  }

  void Start() { ReadHeader(); }

  // Closes the socket on the connection's own executor.
  void Drop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Shut(); });
  }

 private:
  void Shut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Ends the connection once its last answer is out: at once, or lingering while the request's
  // bytes have not all been read.
  void End() {
    if (!parser_ || parser_->is_done()) return Shut();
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
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
    stream_.async_read_some(asio::buffer(chunk_.get(), kChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || n >= self->linger_left_) return self->Shut();
                              self->linger_left_ -= n;
                              self->Discard();
                            });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(::boost::none);  // each route's bound is checked here
    stream_.expires_after(kHeaderTime);
    bh::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bh::error::header_limit) return WriteRaw(RawAnswer("431 Request Header Fields Too Large"));
      if (ec.category() == beast::error_code(bh::error::end_of_stream).category() &&
          ec != bh::error::end_of_stream && ec != bh::error::partial_message)
        return WriteRaw(RawAnswer("400 Bad Request"));
      return Shut();
    }
    stream_.expires_never();
    auto& header = parser_->get();
    request_ = std::make_shared<Request>();
    request_->method = std::string(header.method_string());
    request_->target = std::string(header.target());
    request_->remote = remote_;
    request_->version = header.version();
    keep_ = header.keep_alive();

    if (request_->target == "*") {
      if (request_->method != "OPTIONS") return WriteRaw(RawAnswer("400 Bad Request"));
      BufferedResponse w;
      w.WriteHeader(200);
      return Answer(std::move(w), parser_->is_done());
    }
    ::boost::system::result<::boost::urls::url_view> url =
        request_->target.starts_with("/") ? ::boost::urls::parse_origin_form(request_->target)
                                          : ::boost::urls::parse_absolute_uri(request_->target);
    if (!url) return WriteRaw(RawAnswer("400 Bad Request"));
    request_->path = url->path();
    if (request_->path.empty()) request_->path = "/";
    request_->query = std::string(url->encoded_query());

    match_ = state_->router->Lookup(request_->method, request_->path);
    const bool body = !parser_->is_done();
    if (match_.kind != Match::Kind::kRoute) {
      // Answered without reading a body, which the connection's end then discards.
      BufferedResponse w;
      Router::Answer(w, request_->method, request_->query, match_);
      return Answer(std::move(w), !body);
    }
    if (!body) return Dispatch();
    const auto length = parser_->content_length();
    if (length && *length > match_.bound->bytes) return TooLarge();
    // The body and its decoding are charged to the memory of the calls in flight before any of it
    // is read: all at once when its length is known, else piece by piece as it comes.
    per_byte_ = codec::ReadFootprint(BindingFor(request_->method, ContentTypeOf(header)).Name());
    charge_ = tool::CallMemory().Open();
    charged_whole_ = length.has_value();
    if (length && !charge_.Add(*length * per_byte_)) return Busy();
    const auto expect = header.find(bh::field::expect);
    if (expect != header.end() && beast::iequals(expect->value(), "100-continue") && header.version() >= 11) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Shut();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
    parser_->get().body().data = chunk_.get();
    parser_->get().body().size = kChunk;
    bh::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) return Shut();
    const size_t got = kChunk - parser_->get().body().size;
    if (!body_) body_.emplace(match_.bound->bytes);
    if (body_->Size() + got > match_.bound->bytes) return TooLarge();
    if (!charged_whole_ && !charge_.Add(got * per_byte_)) return Busy();
    if (cause::Error err = body_->Append(std::string_view(chunk_.get(), got))) return Failed(err);
    if (!parser_->is_done()) return ReadBody();
    chunk_.reset();
    Dispatch();
  }

  // The route's answer to a body larger than it takes; the rest of the body is discarded unread.
  void TooLarge() {
    body_.reset();
    chunk_.reset();
    charge_.Release();
    BufferedResponse w;
    PlainError(w, match_.bound->text, match_.bound->status);
    Answer(std::move(w), false);
  }

  // The memory of the calls in flight has no room for the body: 503, and the rest of the body is
  // discarded unread.
  void Busy() {
    body_.reset();
    chunk_.reset();
    charge_.Release();
    BufferedResponse w;
    w.Header().set(bh::field::retry_after, "1");
    PlainError(w, "http: too much memory held by calls in flight", 503);
    Answer(std::move(w), false);
  }

  // The body could not be kept (its temporary file failed): 500, and the connection ends.
  void Failed(const cause::Error& err) {
    log::Error(state_->ctx, "http: request body of %s: %s", cause::LogText(remote_), err.Text());
    body_.reset();
    chunk_.reset();
    charge_.Release();
    BufferedResponse w;
    PlainError(w, "Internal Server Error", 500);
    Answer(std::move(w), false);
  }

  // Runs the route's handler on the shared pool; the answer comes back on the connection's loop.
  void Dispatch() {
    request_->headers = std::move(static_cast<bh::fields&>(parser_->get()));
    if (body_) {
      cause::Result<std::shared_ptr<const Body>> body = body_->Finish();
      body_.reset();
      if (body.err) return Failed(body.err);
      request_->body = std::move(body.value);
    }
    if (match_.bound->on_loop) {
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
    keep = keep && keep_;
    auto res = std::make_shared<bh::response<bh::string_body>>();
    static_cast<bh::fields&>(*res) = std::move(w.Fields());
    res->result(static_cast<unsigned>(w.Status() ? w.Status() : 200));
    res->version(11);
    if (res->find(bh::field::date) == res->end()) res->set(bh::field::date, DateText());
    const size_t size = w.Body().size();
    if (head) {
      res->content_length(size);
    } else {
      res->body() = std::move(w.MutableBody());
      res->prepare_payload();
    }
    res->keep_alive(keep);
    bh::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec) return self->Shut();
      if (!keep) return self->End();
      self->ReadHeader();
    });
  }

  void WriteRaw(std::string text) {
    auto out = std::make_shared<std::string>(std::move(text));
    asio::async_write(stream_, asio::buffer(*out),
                      [self = shared_from_this(), out](beast::error_code ec, size_t) {
                        if (ec) return self->Shut();
                        self->End();
                      });
  }

  const std::shared_ptr<Server::State> state_;
  beast::tcp_stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bh::request_parser<bh::buffer_body>> parser_;
  std::unique_ptr<char[]> chunk_;
  // The request being read.
  std::shared_ptr<Request> request_;
  Match match_;
  std::optional<BodyBuilder> body_;
  // What the request holds of the memory of the calls in flight, until its handler is done.
  tool::MemoryBudget::Charge charge_;
  uint64_t per_byte_ = 0;       // the request's charge per body byte
  bool charged_whole_ = false;  // the body's whole length is charged already
  bool keep_ = true;
  uint64_t linger_left_ = 0;  // bytes that lingering still discards
};

namespace {

// Accepts the next connection. Runs on the acceptor's strand.
void Accept(const std::shared_ptr<Server::State>& state);

void Accepted(const std::shared_ptr<Server::State>& state, beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) return;
  if (ec) {
    // Too many open files, or the like: told, and tried again after a pause.
    log::Error(state->ctx, "http: Accept error: %s; retrying in %v", ec.message(), "100ms");
    auto pause =
        std::make_shared<asio::steady_timer>(state->acceptor.get_executor(), std::chrono::milliseconds(100));
    pause->async_wait([state, pause](beast::error_code) {
      if (state->acceptor.is_open()) Accept(state);
    });
    return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(state, std::move(socket));
  bool closed;
  {
    std::lock_guard l(state->mu);
    closed = state->closed;
    if (!closed) state->live.emplace(conn.get(), conn);
  }
  if (!closed) conn->Start();
  Accept(state);
}

void Accept(const std::shared_ptr<Server::State>& state) {
  state->acceptor.async_accept(
      asio::make_strand(state->io),
      [state](beast::error_code ec, tcp::socket socket) { Accepted(state, ec, std::move(socket)); });
}

}  // namespace

Server::Server(std::shared_ptr<const Router> router, macro::ContextPtr ctx)
    : state_(std::make_shared<State>()) {
  state_->router = std::move(router);
  state_->ctx = std::move(ctx);
}

Server::~Server() { (void)Close(); }

cause::Error Server::Listen(const std::string& address) {
  state_->address = address;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return cause::Plainf("listen tcp %s: address %s: missing port in address", address, address);
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::endpoint endpoint;
  tcp::resolver resolver(state_->io);
  auto found = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty())
    return cause::Plainf("listen tcp %s: %s", address, ec ? ec.message() : std::string("no such host"));
  endpoint = found.begin()->endpoint();
  {
    std::lock_guard l(state_->mu);
    if (state_->closed) return cause::Plainf("http: Server closed");
    state_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) state_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state_->acceptor.bind(endpoint, ec);
    if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      state_->acceptor.close(ignored);
      return cause::Plainf("listen tcp %s: bind: %s", address, ec.message());
    }
    state_->port = state_->acceptor.local_endpoint(ec).port();
  }
  return {};
}

cause::Error Server::Serve() {
  {
    std::lock_guard l(state_->mu);
    if (state_->closed || !state_->acceptor.is_open()) return cause::Plainf("http: Server closed");
    state_->serving = true;
    // The first accept is set up before any loop runs, so nothing races with it.
    Accept(state_);
  }
  const unsigned loops = std::max(1u, std::min(kMaxLoops, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < loops; ++i) threads.emplace_back([state = state_] { state->io.run(); });
  state_->io.run();
  for (auto& t : threads) t.join();
  {
    std::lock_guard l(state_->mu);
    state_->stopped = true;
  }
  // Answers posted while the loops were ending find closed sockets; run them out.
  state_->io.restart();
  state_->io.run();
  return cause::Plainf("http: Server closed");
}

cause::Error Server::Close() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard l(state_->mu);
    if (state_->closed) return {};
    state_->closed = true;
    if (!state_->serving) {
      // No loop runs: nothing else touches the acceptor, and nothing may wait in the loops.
      beast::error_code ignored;
      state_->acceptor.close(ignored);
      return {};
    }
    for (auto& [key, weak] : state_->live)
      if (auto conn = weak.lock()) live.push_back(std::move(conn));
    state_->live.clear();
  }
  // The drops go to the loops while the pending accept still keeps them running; the acceptor's
  // close comes last. Closed first, the loops could run out of work and end before the drops are
  // posted, which then would never run and would keep the connections and the state alive.
  for (auto& conn : live) conn->Drop();
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
  return {};
}

int Server::Port() const {
  std::lock_guard l(state_->mu);
  return state_->port;
}

}  // namespace mesh::http
