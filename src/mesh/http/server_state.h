// What the HTTP server (server.cc) and its connections (connection.cc, with their body readers
// and answer writers) share: the router and the settings, the event loops, the marks of the
// episodes told once, and the list of the live connections.
//
// Thread-safe: router, ctx, options, memory and loops are set before the server serves and only
// read then; the episode marks are atomic; the list of the live connections, its close and the end
// of serving are guarded by mu_, under which no other lock of the server is taken (the server
// takes it under its own).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/http/router.h"
#include "mesh/http/server.h"
#include "mesh/macro/context.h"
#include "mesh/tool/memory.h"

namespace mesh::http {

class Connection;

class ServerShared {
 public:
  using Clock = std::chrono::steady_clock;
  // Time-outs, and requests refused before routing, are told once for each run of them with less
  // than this between two.
  static constexpr std::chrono::seconds kEpisodeGap{60};

  // count: the event loops (at least one).
  explicit ServerShared(unsigned count) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i)
      loops.push_back(std::make_unique<::boost::asio::io_context>(1));
  }
  ServerShared(const ServerShared&) = delete;
  ServerShared& operator=(const ServerShared&) = delete;

  // Keeps conn in the list of the live connections; false, keeping nothing, once CloseAll ran.
  bool Add(const std::shared_ptr<Connection>& conn) {
    std::lock_guard l(mu_);
    if (closed_) return false;
    live_.emplace(conn.get(), conn);
    return true;
  }
  // Takes conn out of the list; its destructor does.
  void Remove(const Connection* conn) {
    std::lock_guard l(mu_);
    live_.erase(conn);
  }
  // Closes the list: gives the connections still live, and no more are kept.
  std::vector<std::shared_ptr<Connection>> CloseAll() {
    std::vector<std::shared_ptr<Connection>> live;
    std::lock_guard l(mu_);
    closed_ = true;
    for (auto& [key, weak] : live_)
      if (auto conn = weak.lock()) live.push_back(std::move(conn));
    live_.clear();
    return live;
  }
  // Serving has ended: nothing is posted to the loops any more.
  void Stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  // Posts fn to executor (a connection's loop) unless serving has ended, when fn is dropped: how
  // what ran on the shared pool comes back to its connection. A post once the loops have ended
  // would never run, and what it holds would live on.
  template <class Executor, class F>
  void Post(const Executor& executor, F&& fn) {
    std::lock_guard l(mu_);
    if (stopped_) return;
    ::boost::asio::post(executor, std::forward<F>(fn));
  }

  // Notes one event of an episode whose last event is in last; true when it begins a new one.
  static bool Begins(std::atomic<Clock::rep>& last) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    return now - last.exchange(now) > Clock::duration(kEpisodeGap).count();
  }

  // Set before the server serves.
  std::shared_ptr<const Router> router;
  macro::ContextPtr ctx;
  ServerOptions options;
  tool::MemoryBudget* memory = nullptr;  // what requests charge
  // One event loop per thread, each run by its thread alone: a connection lives on one loop (the
  // acceptor gives each new one the next loop in turn), so that loops never wake each other.
  std::vector<std::unique_ptr<::boost::asio::io_context>> loops;

  // The episodes told once: time-outs, and refusals before routing, that follow each other within
  // kEpisodeGap belong to one (the time of the last of each, in Clock ticks); refusals for the
  // spill budget last until a body spills again.
  std::atomic<Clock::rep> last_timeout{std::numeric_limits<Clock::rep>::min() / 2};
  std::atomic<Clock::rep> last_slow{std::numeric_limits<Clock::rep>::min() / 2};
  std::atomic<Clock::rep> last_refusal{std::numeric_limits<Clock::rep>::min() / 2};
  std::atomic<bool> refusing{false};

 private:
  std::mutex mu_;
  // Guarded by mu_.
  bool closed_ = false;   // CloseAll ran
  bool stopped_ = false;  // serving has ended
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live_;
};

}  // namespace mesh::http
