// The inbound TLS gateway.
#include "mesh/boost/gateway.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "mesh/boost/accept.h"
#include "mesh/boost/client_hello.h"
#include "mesh/boost/conn.h"
#include "mesh/boost/net_error.h"
#include "mesh/boost/pipe.h"
#include "mesh/boost/postgres.h"
#include "mesh/boost/tls.h"
#include "mesh/boost/trace.h"
#include "mesh/cause/log_text.h"
#include "mesh/macro/env.h"
#include "mesh/mpc/context.h"
#include "mesh/tool/descriptors.h"
#include "mesh/tool/peers.h"
#include "mesh/tool/settings.h"

namespace mesh::boost {

namespace asio = ::boost::asio;
using asio::ip::tcp;

namespace {

// The sniffing reads take up to this much at once, like a buffered reader of 4096 bytes.
constexpr size_t kReadBuffer = 4096;
// The label of a server name that names the target, counted from the end.
constexpr size_t kTargetLabel = 5;
// The longest hello or handshake time-out a setting may give (a year); a longer one keeps the
// default.
constexpr int64_t kMaxHelloTimeoutSeconds = 365LL * 24 * 3600;

}  // namespace

// What the gateway needs of its configuration on every connection; fixed by Start.
struct GatewayShared {
  // One TLS configuration (with its own copy of the key pair) per loop: handshakes on different
  // loops share none of OpenSSL's locks around a configuration and its key. All of them seal their
  // session tickets with the same keys, so that a client resumes on whichever loop it meets.
  std::vector<TlsConfig> tls;
  std::shared_ptr<TicketKeys> tickets;
  // The handshakes that resumed a session.
  mutable std::atomic<uint64_t> resumed{0};
  std::map<std::string, int64_t, std::less<>> targets;
  std::chrono::milliseconds hello_timeout{0};
  std::chrono::milliseconds handshake_timeout{0};
  int64_t key_updates = 0;
  Loops* loops = nullptr;  // outlives every tunnel's callbacks (they run on its threads)
  // Asked before each dial of a target; made by Start once the listener's address is known.
  std::unique_ptr<tool::OpenGate> dials;
};

namespace {

using Shared = GatewayShared;

// `clientHello`: what sniffing learned.
struct ClientHello {
  std::string serverName;
  std::vector<std::string> protos;
  bool isTLS = false;
};

// One accepted connection, from the accept to its digest line.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(std::shared_ptr<const Shared> shared, size_t loop, macro::ContextPtr ctx,
         std::unique_ptr<TcpConn> accepted, tool::PeerHold hold)
      : shared_(std::move(shared)),
        loop_(loop),
        ctx_(std::move(ctx)),
        executor_(accepted->Executor()),
        hold_(std::move(hold)),
        accepted_(std::move(accepted)),
        hello_timer_(executor_) {}

  // `Serve`.
  asio::awaitable<void> Serve() {
    auto self = shared_from_this();
    digest_ = Digest::Begin(*accepted_);
    hello_timer_.expires_after(shared_->hello_timeout);
    hello_timer_.async_wait([weak = weak_from_this()](const ::boost::system::error_code& ec) {
      if (auto tunnel = weak.lock(); tunnel && !ec) tunnel->HelloTimedOut();
    });
    cause::Error err = co_await Guarded(ctx_, Steps());
    if (!piped_) Finish(std::move(err));
  }

 private:
  asio::awaitable<cause::Error> Steps() {
    if (auto err = co_await UseConn()) co_return err;
    if (!hello_) {
      auto [hello, err] = co_await clientHelloInfo();
      if (err) co_return err;
      hello_ = std::move(hello);
    }
    // The client has said who it is; its handshake has a time of its own, from when it begins.
    sniffing_ = false;
    hello_timer_.cancel();
    digest_.SNI = hello_->serverName;
    if (auto err = co_await DialServer(*hello_)) co_return err;
    hello_.reset();  // the name is in the digest; nothing else reads the hello
    digest_.C2SAddrX = dialled_->RemoteAddr();
    digest_.C2SAddrY = dialled_->LocalAddr();

    auto tls = TlsConn::Server(shared_->tls[loop_], std::move(accepted_), std::move(peeked_));
    if (tls.err) co_return tls.err;
    tls.value->LimitKeyUpdates(shared_->key_updates);
    tls_ = tls.value.get();
    pipe_ = std::make_unique<Pipe>(std::move(tls.value), std::move(dialled_));
    piped_ = true;
    TimeHandshake();
    // The loop keeps the tunnel (see ServeConnection) until Finish drops it.
    pipe_->Roundtrip(ctx_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Piped();
    });
    co_return cause::Error();
  }

  void Piped() {
    if (tls_->Resumed()) shared_->resumed.fetch_add(1, std::memory_order_relaxed);
    digest_.S2CSize = pipe_->S2CSize();
    digest_.C2SSize = pipe_->C2SSize();
    Finish({});
  }

  // The end of every connection: the dialled side is closed, a failure is told, the digest line
  // is written and the accepted side is closed. Once only: the pipe's end and the handshake's
  // time-out may both come.
  void Finish(cause::Error err) {
    if (finished_) return;
    finished_ = true;
    const auto self = shared_from_this();
    const Leave leave(*shared_->loops, loop_, executor_, this);  // also when a line throws
    // The peer's place goes back as its connection ends, before the line that says so.
    hold_.Release();
    // A dial that the reserve refused has been told with the refusals it belongs to.
    if (refused_) digest_.YN.assign(1, 'N');
    Conclude(ctx_, digest_, pipe_ ? &pipe_->C() : dialled_.get(), pipe_ ? &pipe_->S() : accepted_.get(),
             refused_ ? cause::Error() : err);
  }

  // Bounds the TLS handshake that the pipe drives, from now on.
  void TimeHandshake() {
    hello_timer_.expires_after(shared_->handshake_timeout);
    hello_timer_.async_wait([weak = weak_from_this()](const ::boost::system::error_code& ec) {
      if (auto tunnel = weak.lock(); tunnel && !ec) tunnel->HandshakeTimedOut();
    });
  }

  // The handshake has not ended in time: the tunnel ends as a failed handshake ends its pipe, with
  // that failure told and the counts so far.
  void HandshakeTimedOut() {
    if (finished_ || tls_ == nullptr || !tls_->Handshaking()) return;
    const cause::Error err = NewNetError("read", tls_->LocalAddr(), tls_->RemoteAddr(), "", ETIMEDOUT);
    Logf(ctx_, log::Level::kError, "Error while handling TCP connection, %s", err);
    Piped();
  }

  // The client has not finished its hello in time: the sniffing wait ends, and with it the steps.
  void HelloTimedOut() {
    if (!sniffing_) return;
    timed_out_ = true;
    ::boost::system::error_code ignored;
    accepted_->Socket().cancel(ignored);
  }

  // The steps' error when the hello took too long.
  cause::Error HelloTimeout() const {
    return NewNetError("read", accepted_->LocalAddr(), accepted_->RemoteAddr(), "", ETIMEDOUT);
  }

  // Reads until at least n bytes of the connection are buffered, taking what has arrived up to
  // the size of the read buffer (or n when that is more). Nothing buffered is consumed.
  asio::awaitable<cause::Error> Fill(size_t n) {
    while (peeked_.size() < n) {
      if (timed_out_) co_return HelloTimeout();
      const size_t room = std::max(n, kReadBuffer) - peeked_.size();
      const std::span<uint8_t> buf = ThreadBuffer();
      Io r = Progressed(accepted_->Read(buf.first(std::min(room, buf.size()))), false);
      if (r.err) co_return r.err;
      if (r.eof) co_return Eof();
      if (r.wait != Ready::kNone) {
        auto [ec] = co_await accepted_->Socket().async_wait(tcp::socket::wait_read, kAwait);
        if (timed_out_) co_return HelloTimeout();
        if (ec) co_return NetErrorOf("read", accepted_->LocalAddr(), accepted_->RemoteAddr(), "read", ec);
        continue;
      }
      peeked_.append(reinterpret_cast<const char*>(buf.data()), r.n);
    }
    co_return cause::Error();
  }

  std::span<const uint8_t> Peeked(size_t n) const {
    return {reinterpret_cast<const uint8_t*>(peeked_.data()), std::min(n, peeked_.size())};
  }

  // A failed peek is logged unless it is the end of the stream or a network error that is not a
  // time-out. The time-out of the hello is told once, as the error of the steps.
  void LogPeekError(const cause::Error& err) {
    if (!timed_out_ && !IsEof(err) && !IsQuietNetError(err)) {
      Logf(ctx_, log::Level::kError, "Error while Peeking first byte, %s", err);
    }
  }

  // `clientHelloInfo`.
  asio::awaitable<cause::Result<ClientHello>> clientHelloInfo() {
    if (auto err = co_await Fill(1)) {
      LogPeekError(err);
      co_return cause::Result<ClientHello>{{}, err};
    }
    ClientHello hello;
    const auto first = static_cast<uint8_t>(peeked_[0]);
    if (first == kSsl2Hello) hello.isTLS = true;
    if (first != kHandshakeRecord) co_return cause::Result<ClientHello>{hello, {}};

    if (auto err = co_await Fill(kRecordHeaderSize)) {
      if (timed_out_) co_return cause::Result<ClientHello>{hello, err};
      Logf(ctx_, log::Level::kError, "Error while Peeking hello, %s", err);
      co_return cause::Result<ClientHello>{hello, {}};
    }
    hello.isTLS = true;
    const size_t body = RecordBodyLength(Peeked(kRecordHeaderSize));
    // No server takes a longer first record: no need to wait for it.
    if (body > kMaxRecordBody) co_return cause::Result<ClientHello>{hello, {}};
    if (auto err = co_await Fill(kRecordHeaderSize + body)) {
      if (timed_out_) co_return cause::Result<ClientHello>{hello, err};
      Logf(ctx_, log::Level::kError, "Error while Hello, %s", err);
      co_return cause::Result<ClientHello>{hello, {}};
    }
    HelloFields fields = ParseClientHello(Peeked(kRecordHeaderSize + body));
    hello.serverName = std::move(fields.server_name);
    hello.protos = std::move(fields.protos);
    co_return cause::Result<ClientHello>{hello, {}};
  }

  // `isPostgres`: looks at the bytes that have arrived and waits for one more only while they are
  // a proper prefix of the SSL request.
  asio::awaitable<cause::Result<bool>> isPostgres() {
    for (;;) {
      switch (MatchPostgres(Peeked(peeked_.size()))) {
        case PostgresMatch::kNo:
          co_return cause::Result<bool>{false, {}};
        case PostgresMatch::kYes:
          co_return cause::Result<bool>{true, {}};
        case PostgresMatch::kMore:
          break;
      }
      if (auto err = co_await Fill(peeked_.size() + 1)) {
        LogPeekError(err);
        co_return cause::Result<bool>{false, err};
      }
    }
  }

  // `UseConn`: the PostgreSQL step.
  asio::awaitable<cause::Error> UseConn() {
    auto [postgres, err] = co_await isPostgres();
    if (err || !postgres) co_return err;
    co_return co_await AsPostgresConn();
  }

  // `AsPostgresConn`: answers "S", consumes the request and expects TLS to follow.
  asio::awaitable<cause::Error> AsPostgresConn() {
    const uint8_t reply[] = {PostgresStartTLSReply};
    for (;;) {
      if (timed_out_) co_return HelloTimeout();
      Io w = Progressed(accepted_->Write(reply), true);
      if (w.err) co_return w.err;
      if (w.wait == Ready::kNone) break;
      auto [ec] = co_await accepted_->Socket().async_wait(tcp::socket::wait_write, kAwait);
      if (timed_out_) co_return HelloTimeout();
      if (ec) co_return NetErrorOf("write", accepted_->LocalAddr(), accepted_->RemoteAddr(), "write", ec);
    }
    peeked_.erase(0, PostgresStartTLSMsg.size());
    auto [hello, err] = co_await clientHelloInfo();
    if (err) co_return err;
    if (!hello.isTLS) co_return cause::Errorf("expected TLS connection, got %s", cause::LogText(peeked_));
    hello_ = std::move(hello);
    co_return cause::Error();
  }

  // `DialServer`: the fifth label from the end names the target; its service is on 127.0.0.1.
  asio::awaitable<cause::Error> DialServer(const ClientHello& hello) {
    std::vector<std::string_view> labels;
    std::string_view name = hello.serverName;
    for (size_t at = 0;;) {
      const size_t dot = name.find('.', at);
      labels.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
    auto target = labels.size() >= kTargetLabel ? shared_->targets.find(labels[labels.size() - kTargetLabel])
                                                : shared_->targets.end();
    if (target == shared_->targets.end()) {
      co_return cause::Errorf("Unexpected server name %s", cause::LogText(hello.serverName));
    }
    const int64_t port = target->second;
    const std::string address = cause::Sprintf("127.0.0.1:%d", port);
    if (port <= 0 || port > 65535) co_return NewNetError("dial", "", address, "", EINVAL);
    // The dialled socket is one more descriptor: the reserve is kept for it as for an accept.
    const tool::OpenGate::Step step = shared_->dials->Before();
    if (!step.warn.empty()) Logf(ctx_, log::Level::kWarn, "%s", step.warn);
    if (!step.info.empty()) Logf(ctx_, log::Level::kInfo, "%s", step.info);
    if (!step.open) {
      refused_ = true;
      co_return NewNetError("dial", "", address, "socket", EMFILE);
    }

    auto conn = co_await AsyncDial(
        accepted_->Executor(), tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    if (conn.err) co_return conn.err;
    dialled_ = std::move(conn.value);
    co_return cause::Error();
  }

  const std::shared_ptr<const Shared> shared_;
  const size_t loop_;  // the index of the tunnel's loop
  const macro::ContextPtr ctx_;
  const asio::any_io_executor executor_;
  tool::PeerHold hold_;                // the connection's place in its peer's share
  std::unique_ptr<TcpConn> accepted_;  // until TLS takes it over
  std::string peeked_;                 // read from accepted_ and not consumed
  std::optional<ClientHello> hello_;
  // Bounds the time until the hello has been read, then the time of the handshake.
  ::boost::asio::steady_timer hello_timer_;
  bool sniffing_ = true;    // the hello has not been read yet
  bool timed_out_ = false;  // the hello took too long
  bool refused_ = false;    // the reserve refused the dial
  Digest digest_;
  std::unique_ptr<TcpConn> dialled_;  // until the pipe takes it over, with the TLS connection
  std::unique_ptr<Pipe> pipe_;
  TlsConn* tls_ = nullptr;  // the accepting side, which the pipe owns
  bool piped_ = false;
  bool finished_ = false;
};

}  // namespace

GatewayOptions GatewayOptionsFromSettings() {
  GatewayOptions options;
  options.cert = macro::Env("", {"MESH_GATEWAY_CERT", "MESH-GATEWAY-CERT", "mesh.gateway.cert",
                                 "mesh_gateway_cert", "mesh-gateway-cert"});
  options.key = macro::Env("", {"MESH_GATEWAY_KEY", "MESH-GATEWAY-KEY", "mesh.gateway.key",
                                "mesh_gateway_key", "mesh-gateway-key"});
  for (const auto& [name, addr] : tool::TCP()) options.targets[name] = addr.Port;
  options.hello_timeout = std::chrono::seconds(
      macro::EnvInt(std::chrono::duration_cast<std::chrono::seconds>(options.hello_timeout).count(), 1,
                    kMaxHelloTimeoutSeconds,
                    {"MESH_GATEWAY_HELLO_TIMEOUT", "MESH-GATEWAY-HELLO-TIMEOUT", "mesh.gateway.hello.timeout",
                     "mesh_gateway_hello_timeout", "mesh-gateway-hello-timeout"}));
  options.handshake_timeout = std::chrono::seconds(macro::EnvInt(
      std::chrono::duration_cast<std::chrono::seconds>(options.handshake_timeout).count(), 1,
      kMaxHelloTimeoutSeconds,
      {"MESH_GATEWAY_HANDSHAKE_TIMEOUT", "MESH-GATEWAY-HANDSHAKE-TIMEOUT", "mesh.gateway.handshake.timeout",
       "mesh_gateway_handshake_timeout", "mesh-gateway-handshake-timeout"}));
  options.per_peer = macro::EnvInt(
      options.per_peer, 0, std::numeric_limits<int64_t>::max(),
      {"MESH_GATEWAY_PEER_CONNECTIONS", "MESH-GATEWAY-PEER-CONNECTIONS", "mesh.gateway.peer.connections",
       "mesh_gateway_peer_connections", "mesh-gateway-peer-connections"});
  options.key_updates = KeyUpdatesFromSettings();
  options.ticket_rotation = TicketRotationFromSettings();
  return options;
}

Gateway::Gateway(GatewayOptions options, std::shared_ptr<Loops> loops)
    : options_(std::move(options)),
      loops_(loops ? std::move(loops) : std::make_shared<Loops>(options_.threads)) {}

Gateway::~Gateway() { (void)Stop(nullptr); }

cause::Error Gateway::Start(const macro::ContextPtr& ctx) {
  auto shared = std::make_shared<Shared>();
  shared->loops = loops_.get();
  shared->tickets = std::make_shared<TicketKeys>(options_.ticket_rotation);
  for (size_t i = 0; i < loops_->Size(); ++i) {
    auto tls = NewServerTls(options_.cert, options_.key, i, shared->tickets);
    if (tls.err) return tls.err;
    shared->tls.push_back(std::move(tls.value));
  }
  shared->targets = options_.targets;
  shared->hello_timeout = options_.hello_timeout;
  shared->handshake_timeout = options_.handshake_timeout;
  shared->key_updates = options_.key_updates;

  ::boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host_, ec);
  int64_t number = -1;
  if (ec || !macro::ParseInt64(port_, &number) || number < 0 || number > 65535) {
    return cause::Errorf("listen tcp %s:%s: invalid address", host_, port_);
  }
  macro::ContextPtr log_ctx = mpc::CloneContextWithMode(ctx, didor::Routine);
  // Every event loop accepts, and serves what it accepts: a loop busy with handshakes leaves new
  // connections to the others.
  auto acceptor = std::make_shared<AcceptLoop>(
      *loops_, AcceptLoop::Options{.reuse_address = true,
                                   .every_loop = true,
                                   .log_ctx = log_ctx,
                                   .lost_level = log::Level::kError,
                                   .ended =
                                       [log_ctx](const std::string& address) {
                                         Logf(log_ctx, log::Level::kWarn,
                                              "accept tcp %s: use of closed network connection", address);
                                       },
                                   .per_peer = options_.per_peer});
  if (auto err = acceptor->Listen(tcp::endpoint(ip, static_cast<uint16_t>(number)),
                                  cause::Sprintf("%s:%s", host_, port_)))
    return err;
  const std::string address = number == 0 ? cause::Sprintf("%s:%d", host_, acceptor->Local().port())
                                          : cause::Sprintf("%s:%s", host_, port_);
  shared->dials = std::make_unique<tool::OpenGate>(cause::Sprintf("gateway %s: dial", address));
  shared_ = shared;
  acceptor->Begin(address, [shared = std::shared_ptr<const Shared>(std::move(shared))](
                               asio::io_context& loop, size_t index, std::unique_ptr<TcpConn> conn,
                               tool::PeerHold hold) {
    auto tunnel = std::make_shared<Tunnel>(shared, index, mpc::Context(), std::move(conn), std::move(hold));
    Keep(loop, tunnel);
    asio::co_spawn(loop, tunnel->Serve(), asio::detached);
  });
  acceptor_ = std::move(acceptor);
  Logf(log_ctx, log::Level::kInfo, "Listening and serving TCP  1.3 on %s", address);
  return {};
}

cause::Error Gateway::Stop(const macro::ContextPtr&) {
  if (!acceptor_) return {};
  auto err = acceptor_->Close();
  acceptor_.reset();
  return err;
}

void Gateway::ListenForTesting(std::string host, std::string port) {
  host_ = std::move(host);
  port_ = std::move(port);
}

uint16_t Gateway::PortForTesting() const { return acceptor_ ? acceptor_->Local().port() : 0; }

void Gateway::RotateTicketKeysForTesting() {
  if (shared_) shared_->tickets->Rotate();
}

uint64_t Gateway::ResumedForTesting() const { return shared_ ? shared_->resumed.load() : 0; }

}  // namespace mesh::boost
