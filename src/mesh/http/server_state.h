// What the HTTP server (server.cc) and its connections (connection.cc) share.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mesh/http/router.h"
#include "mesh/http/server.h"
#include "mesh/macro/context.h"
#include "mesh/tool/descriptors.h"
#include "mesh/tool/memory.h"
#include "mesh/tool/peers.h"

namespace mesh::http {

class Connection;

struct Server::State {
  using Clock = std::chrono::steady_clock;
  // Time-outs, and requests refused before routing, are told once for each run of them with less
  // than this between two.
  static constexpr std::chrono::seconds kEpisodeGap{60};

  // loops: the event loops (at least one).
  explicit State(unsigned loops);

  std::shared_ptr<const Router> router;
  macro::ContextPtr ctx;
  ServerOptions options;
  tool::MemoryBudget* memory = nullptr;  // what requests charge
  // One event loop per thread, each run by its thread alone: a connection lives on one loop (the
  // acceptor gives each new one the next loop in turn), so that loops never wake each other.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  // Keeps the loops without connections running until Close.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle;
  // The acceptor's operations and its close run on the first loop.
  boost::asio::ip::tcp::acceptor acceptor;
  size_t next_loop = 0;  // the loop of the next connection; used by the acceptor only
  std::string address;
  // Used on the acceptor's loop only; made by Serve.
  std::optional<tool::AcceptGate> gate;
  // The connections of each peer address; made by Serve, taken on the acceptor's loop and given
  // back by the connections from theirs.
  std::optional<tool::PeerLimit> peers;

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
  std::atomic<Clock::rep> last_slow{std::numeric_limits<Clock::rep>::min() / 2};
  std::atomic<Clock::rep> last_refusal{std::numeric_limits<Clock::rep>::min() / 2};
  std::atomic<bool> refusing{false};

  // Notes one event of an episode whose last event is in last; true when it begins a new one.
  static bool Begins(std::atomic<Clock::rep>& last) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    return now - last.exchange(now) > Clock::duration(kEpisodeGap).count();
  }
};

}  // namespace mesh::http
