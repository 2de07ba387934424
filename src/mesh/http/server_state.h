// What the HTTP server (server.cc) and its connections (connection.cc) share.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "mesh/http/router.h"
#include "mesh/http/server.h"
#include "mesh/macro/context.h"
#include "mesh/tool/descriptors.h"

namespace mesh::http {

class Connection;

struct Server::State {
  using Clock = std::chrono::steady_clock;
  // Time-outs, and requests refused before routing, are told once for each run of them with less
  // than this between two.
  static constexpr std::chrono::seconds kEpisodeGap{60};

  std::shared_ptr<const Router> router;
  macro::ContextPtr ctx;
  ServerOptions options;
  boost::asio::io_context io;
  // The acceptor's operations and its close run on one strand.
  boost::asio::ip::tcp::acceptor acceptor{boost::asio::make_strand(io)};
  std::string address;
  // Used on the acceptor's strand only; made by Serve.
  std::optional<tool::AcceptGate> gate;

  std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  bool serving = false;  // Serve runs the loops
  bool stopped = false;  // serving has ended: no answer is posted to the loops any more
  int port = 0;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live;

  // The episodes told once: time-outs, and refusals before routing, that follow each other within
  // kEpisodeGap belong to one (the time of the last of each, in Clock ticks); refusals for the
  // spill budget last until a body spills again.
  std::atomic<Clock::rep> last_timeout{std::numeric_limits<Clock::rep>::min() / 2};
  std::atomic<Clock::rep> last_refusal{std::numeric_limits<Clock::rep>::min() / 2};
  std::atomic<bool> refusing{false};

  // The event-loop threads, set by Serve before they start: one more than the loops asked for,
  // the reserve; the handlers that run on one of them now (BodyBound::on_loop aside). A handler
  // runs on its loop thread only while that leaves another loop thread free: a handler that
  // blocks holds its own thread, never the last one, so every other connection is still read and
  // written.
  unsigned loops = 1;
  std::atomic<unsigned> on_loops{0};
  // Close has begun: answers of handlers still running are dropped.
  std::atomic<bool> closing{false};

  // Takes a loop thread for a handler; false when that would leave no loop free.
  bool TakeLoop() {
    unsigned n = on_loops.load(std::memory_order_relaxed);
    while (n + 1 < loops)
      if (on_loops.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    return false;
  }
  void GiveLoop() { on_loops.fetch_sub(1, std::memory_order_release); }

  // Notes one event of an episode whose last event is in last; true when it begins a new one.
  static bool Begins(std::atomic<Clock::rep>& last) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    return now - last.exchange(now) > Clock::duration(kEpisodeGap).count();
  }
};

// A connection accepted on socket; Start reads its first request; Drop closes it from any thread.
std::shared_ptr<Connection> NewConnection(std::shared_ptr<Server::State> state,
                                          boost::asio::ip::tcp::socket socket);
void Start(const std::shared_ptr<Connection>& connection);
void Drop(const std::shared_ptr<Connection>& connection);

}  // namespace mesh::http
