// The HTTP/1.x server of the provider: its listener, its event loops and its settings.
#include "mesh/http/server.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/boost/accept.h"
#include "mesh/http/connection.h"
#include "mesh/http/server_state.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/sys/socket.h"
#include "mesh/tool/peers.h"
#include "mesh/tool/pool.h"

namespace mesh::http {

namespace asio = ::boost::asio;
namespace beast = ::boost::beast;
using asio::ip::tcp;

// What the server alone uses: its listener, what keeps its loops running, and its own state.
//
// Thread-safe: the listening socket is made by Listen and handed to the accept loop by Serve, both
// under mu; from then on the accept loop and next_loop are used on the first loop only, but for
// Close. mu guards closed, serving, port and idle; the lock of shared may be taken under it, not
// the other way round.
struct Server::State {
  // count: the event loops (at least one).
  explicit State(unsigned count)
      : shared(std::make_shared<ServerShared>(count)), acceptor(*shared->loops.front()) {}

  const std::shared_ptr<ServerShared> shared;
  // The listening socket, on the first loop, until Serve hands it to the accept loop.
  asio::ip::tcp::acceptor acceptor;
  // Accepts on the first loop from Serve on (see boost/accept.h): the descriptor gate, its pauses,
  // the cap on the connections of each peer address.
  std::shared_ptr<mesh::boost::AcceptLoop> accept;
  size_t next_loop = 0;  // the loop of the next connection
  std::string address;

  std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  bool serving = false;  // Serve runs the loops
  int port = 0;
  // Keeps the loops without connections running until Close.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
};

namespace {

// Event-loop threads at most: the loops only move bytes and parse headers.
constexpr unsigned kMaxLoops = 4;
// The largest settings taken.
constexpr int64_t kMaxBodyTimeoutSeconds = 24 * 3600;
constexpr int64_t kMaxSpillBudgetMiB = int64_t{1} << 40;
constexpr int64_t kMaxLoopsSetting = 256;
constexpr int64_t kMaxRateWindowSeconds = 3600;

// Runs a loop until it runs out of work. An exception that escapes a handler ends that handler
// only, and with it what the handler kept alive (its connection): told, and the loop runs on.
void RunLoop(asio::io_context& io, const macro::ContextPtr& ctx) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      log::Error(ctx, "http: event loop: %v; the connection it served is dropped", log::AbortReason());
    }
  }
}

// A connection past its peer's share (told by the table): answered without waiting, the socket
// being new and its buffer empty; the accept loop then closes it.
void Refuse(int fd) {
  static const std::string kRefused =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: "
      "1\r\nConnection: close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
  (void)sys::Send(fd, kRefused.data(), kRefused.size());
  (void)sys::Shutdown(fd, SHUT_RDWR);
}

// Takes up a connection that the accept loop took, on the first loop: it goes to the next loop in
// turn.
void Take(const std::shared_ptr<Server::State>& state, int fd, const tcp::endpoint& peer,
          tool::PeerHold hold) {
  asio::io_context& loop = *state->shared->loops[state->next_loop];
  state->next_loop = (state->next_loop + 1) % state->shared->loops.size();
  tcp::socket socket(loop);
  beast::error_code ec;
  socket.assign(peer.protocol(), fd, ec);
  if (ec) {
    (void)sys::Close(fd);
    log::Error(state->shared->ctx, "accept tcp %s: %s", state->address, ec.message());
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Connection>(state->shared, std::move(socket), peer.address().to_string(),
                                           std::move(hold));
  if (state->shared->Add(conn)) conn->Start();
}

// The loops a server runs: those asked for, else as many as the process may run on, at most
// kMaxLoops.
unsigned LoopsOf(const ServerOptions& options) {
  return options.loops ? options.loops
                       : static_cast<unsigned>(std::min<size_t>(kMaxLoops, tool::Processors()));
}

}  // namespace

ServerOptions ServerOptionsFromSettings() {
  ServerOptions options;
  options.body_timeout = std::chrono::seconds(
      macro::EnvInt(options.body_timeout.count(), 1, kMaxBodyTimeoutSeconds,
                    {"MESH_HTTP_BODY_TIMEOUT", "MESH-HTTP-BODY-TIMEOUT", "mesh.http.body.timeout",
                     "mesh_http_body_timeout", "mesh-http-body-timeout"}));
  options.spill_budget = static_cast<uint64_t>(macro::EnvInt(
                             static_cast<int64_t>(options.spill_budget >> 20), 1, kMaxSpillBudgetMiB,
                             {"MESH_HTTP_SPILL_BUDGET", "MESH-HTTP-SPILL-BUDGET", "mesh.http.spill.budget",
                              "mesh_http_spill_budget", "mesh-http-spill-budget"}))
                         << 20;
  options.loops = static_cast<unsigned>(macro::EnvInt(
      0, 1, kMaxLoopsSetting,
      {"MESH_HTTP_LOOPS", "MESH-HTTP-LOOPS", "mesh.http.loops", "mesh_http_loops", "mesh-http-loops"}));
  options.min_rate = static_cast<uint64_t>(
      macro::EnvInt(static_cast<int64_t>(options.min_rate), 0, std::numeric_limits<int32_t>::max(),
                    {"MESH_HTTP_MIN_RATE", "MESH-HTTP-MIN-RATE", "mesh.http.min.rate", "mesh_http_min_rate",
                     "mesh-http-min-rate"}));
  options.rate_window = std::chrono::seconds(
      macro::EnvInt(options.rate_window.count(), 1, kMaxRateWindowSeconds,
                    {"MESH_HTTP_MIN_RATE_WINDOW", "MESH-HTTP-MIN-RATE-WINDOW", "mesh.http.min.rate.window",
                     "mesh_http_min_rate_window", "mesh-http-min-rate-window"}));
  options.peer_connections =
      macro::EnvInt(options.peer_connections, 0, std::numeric_limits<int32_t>::max(),
                    {"MESH_HTTP_PEER_CONNECTIONS", "MESH-HTTP-PEER-CONNECTIONS", "mesh.http.peer.connections",
                     "mesh_http_peer_connections", "mesh-http-peer-connections"});
  return options;
}

Server::Server(std::shared_ptr<const Router> router, macro::ContextPtr ctx, ServerOptions options)
    : state_(std::make_shared<State>(LoopsOf(options))) {
  ServerShared& shared = *state_->shared;
  shared.router = std::move(router);
  shared.ctx = std::move(ctx);
  shared.options = options;
  shared.memory = options.memory ? options.memory : &tool::CallMemory();
}

Server::~Server() { (void)Close(); }

cause::Error Server::Listen(const std::string& address) {
  state_->address = address;
  std::string host, port;
  if (!sys::SplitHostPort(address, &host, &port))
    return cause::Plainf("listen tcp %s: address %s: missing port in address", address, address);
  beast::error_code ec;
  tcp::endpoint endpoint;
  tcp::resolver resolver(*state_->shared->loops.front());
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
    std::weak_ptr<State> weak = state_;
    mesh::boost::AcceptLoop::Options accept;
    accept.io = state_->shared->loops.front().get();
    accept.log_ctx = state_->shared->ctx;
    accept.per_peer = state_->shared->options.peer_connections;
    accept.take = [weak](int fd, const tcp::endpoint& peer, tool::PeerHold hold) {
      if (auto state = weak.lock()) return Take(state, fd, peer, std::move(hold));
      (void)sys::Close(fd);
    };
    accept.refuse = Refuse;
    state_->accept = std::make_shared<mesh::boost::AcceptLoop>(std::move(accept));
    if (cause::Error err = state_->accept->Adopt(std::move(state_->acceptor))) {
      state_->accept.reset();
      return err;
    }
    state_->serving = true;
    for (auto& loop : state_->shared->loops) state_->idle.push_back(asio::make_work_guard(*loop));
    // The first accept is posted before any loop runs.
    state_->accept->Begin(state_->address);
  }
  const std::shared_ptr<ServerShared>& shared = state_->shared;
  std::vector<std::thread> threads;
  for (size_t i = 1; i < shared->loops.size(); ++i)
    threads.emplace_back([shared, i] { RunLoop(*shared->loops[i], shared->ctx); });
  RunLoop(*shared->loops.front(), shared->ctx);
  for (auto& t : threads) t.join();
  shared->Stop();
  // Answers posted while the loops were ending find closed sockets; run them out.
  for (auto& loop : shared->loops) {
    loop->restart();
    RunLoop(*loop, shared->ctx);
  }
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
    live = state_->shared->CloseAll();
  }
  // The drops go to the loops while the idle guards still keep them running; the listener's close
  // comes after them, and the guards go last. With the guards gone first, the loops could run out
  // of work and end before the drops are posted, which then would never run and would keep the
  // connections and the state alive.
  for (auto& conn : live) conn->Drop();
  (void)state_->accept->Close();
  // The loops now end once what they hold has ended.
  std::lock_guard l(state_->mu);
  for (auto& guard : state_->idle) guard.reset();
  return {};
}

int Server::Port() const {
  std::lock_guard l(state_->mu);
  return state_->port;
}

}  // namespace mesh::http
