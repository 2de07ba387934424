// The front of the gRPC port: the connections it has taken, each read through a frame guard.
//
// Each accepted connection gets a socket pair: the library's server is given one end, and a loop
// of the front relays between the peer's socket and the other end through the connection's
// FrameGuard (guard.h), which keeps the port's bounds. A relay reads up to 256 KiB at a time and
// writes what it read at once, from the same buffer; it reads no more from a side while the other
// side has not taken what it got, so a connection holds one read at most on its way.
//
// The front caps its connections: a peer address holds at most its share of them (the rest are
// closed as soon as they are accepted; tool::PeerLimit tells the episode), and the listener takes
// no connection while the front holds its cap (Room). What the guards refuse is logged once an
// episode for each bound: a warn line at the first refusal, an info line with the count once that
// bound has refused nothing for 10 s. Once most of many open streams have ended, the allocator's
// free pages go back to the system.
//
// Thread-safe: Take, Room and Connections may be called from any thread; the loops run on threads
// of their own until the front is destroyed, which closes every connection it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mesh/grpc/guard.h"
#include "mesh/macro/context.h"
#include "mesh/tool/peers.h"

namespace mesh::grpc {

class Front {
 public:
  struct Options {
    std::string address;  // the listener's text in the log lines
    GuardBounds bounds;
    int64_t connections = 4096;  // connections held at once
    int64_t per_peer = 512;      // connections of one peer address at once; 0 for no share
    int loops = 2;
  };
  Front(macro::ContextPtr ctx, Options options);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Takes a connection accepted from peer (its address without the port): closed at once past
  // the peer's share; otherwise give is handed the library's end of a new socket pair (and owns
  // it), and a loop relays. A connection whose pair cannot be made is closed.
  void Take(int fd, const std::string& peer, const std::function<void(int fd)>& give);
  // Whether another connection fits under the cap.
  bool Room() const;
  int64_t Connections() const { return connections_->load(std::memory_order_relaxed); }
  int64_t Cap() const { return options_.connections; }

 private:
  class Loop;
  struct Episodes;

  // Constant after construction.
  const macro::ContextPtr ctx_;
  const Options options_;
  const std::shared_ptr<std::atomic<int64_t>> connections_;
  const std::shared_ptr<std::atomic<int64_t>> streams_;
  const std::shared_ptr<Episodes> episodes_;
  tool::PeerLimit peers_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

// The front's options from the settings (read at the first use), for the listener at address.
Front::Options FrontSettings(const std::string& address, size_t header_list);

}  // namespace mesh::grpc
