// A listening socket of the tunnel and its accept loop.
//
// The loop runs on one io_context. At each readiness it takes every connection that waits (up to
// a batch) and hands each to the tunnel loop with the fewest connections. Before each accept it
// asks the process's descriptor gate (see tool/descriptors.h): while the process is short of
// descriptors, accepting pauses and resumes once it is not. A failed accept that is not the closed
// listener (too many open files, say) pauses too, for a time that grows while the failures go on,
// so the port keeps serving. Each pause is told once at warn level and its end at info level. A
// connection that cannot be taken up (an exception) is told and lost; the loop goes on. Closing
// the listener ends the loop.
//
// Thread-safe: Listen before Begin, from one thread; Close from any thread but the listener's loop.
// The loop keeps the object alive until it has ended.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh/boost/loops.h"
#include "mesh/cause/error.h"
#include "mesh/macro/context.h"
#include "mesh/tool/descriptors.h"

namespace mesh::boost {

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  // Takes one accepted connection (its descriptor, non-blocking) for loop index of the loops.
  using Take = std::function<void(size_t index, int fd, const ::boost::asio::ip::tcp::endpoint& peer)>;

  struct Options {
    bool reuse_address = false;
    // The context of the loop's warn lines.
    macro::ContextPtr log_ctx;
    // Runs on the listener's loop when the loop ends at the closed listener; nothing when empty.
    std::function<void(const std::string& address)> ended;
  };

  // REQUIRES: io and loops outlive every handler of the loop.
  AcceptLoop(::boost::asio::io_context& io, Loops& loops, Options options);

  // Opens, binds and listens on endpoint; on failure the socket is closed again and the error
  // is the listen error of shown.
  cause::Error Listen(const ::boost::asio::ip::tcp::endpoint& endpoint, const std::string& shown);
  // The endpoint the listener is bound to. REQUIRES: Listen succeeded.
  const ::boost::asio::ip::tcp::endpoint& Local() const { return local_; }
  // Starts the loop, each connection to take; address is the listener's text in its log lines
  // and errors.
  void Begin(std::string address, Take take);
  // Closes the listener on its own loop and waits for that.
  cause::Error Close();

 private:
  void Next();
  void Accept(const ::boost::system::error_code& ec);
  // Writes the lines of a gate's step.
  void Tell(const tool::AcceptGate::Step& step);
  // Waits, then asks again.
  void Pause(std::chrono::milliseconds pause);
  void Ended();

  static constexpr int kBatch = 64;

  Loops& loops_;
  const Options options_;
  Take take_;
  ::boost::asio::ip::tcp::acceptor acceptor_;
  ::boost::asio::steady_timer pause_;
  ::boost::asio::ip::tcp::endpoint local_;
  std::string address_;
  std::optional<tool::AcceptGate> gate_;  // made by Begin
};

}  // namespace mesh::boost
