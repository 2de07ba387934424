// A listening socket of the tunnel and its accept loop, which the gateway and the outbound
// listeners share.
//
// The loop runs on an io_context of the caller's (the gateway's, on a thread of its own, so that a
// connection is taken at once even while every tunnel loop is busy with handshakes) or on one of
// the tunnel's loops, the next in turn. At each readiness it takes every connection that waits
// (up to a batch) and hands each to the tunnel loop with the fewest connections, where it is
// taken up (without a hand-off when that is the loop that accepted it). Before each accept it
// asks the descriptor gate of the listener (see tool/descriptors.h): while the process is short
// of descriptors, accepting pauses and resumes once it is not. A failed accept that is not the
// closed listener (too many open files, say) pauses too, for a time that grows while the failures
// go on, so the port keeps serving. Each pause is told once at warn level and its end at info
// level. A connection that cannot be taken up (its registration with the loop fails, or an
// exception) is told and lost; the loop goes on. Closing the listener ends the loop.
//
// Thread-safe: Listen before Begin, from one thread; Close from any thread but the accept loop's.
// The loop keeps the object alive until it has ended.
#pragma once

#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh/boost/conn.h"
#include "mesh/boost/loops.h"
#include "mesh/boost/trace.h"
#include "mesh/cause/error.h"
#include "mesh/macro/context.h"
#include "mesh/tool/descriptors.h"

namespace mesh::boost {

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  // Serves one accepted connection on loop index of the loops, running there (the loop counts
  // it already: see Loops::Took; what serves it calls Left when it ends).
  using Serve =
      std::function<void(::boost::asio::io_context& loop, size_t index, std::unique_ptr<TcpConn> conn)>;

  struct Options {
    bool reuse_address = false;
    // The loop to accept on; null for one of the tunnel's loops, the next in turn. It must outlive
    // every handler of the accept loop.
    ::boost::asio::io_context* io = nullptr;
    // The context of the loops' warn lines.
    macro::ContextPtr log_ctx;
    // The level of the line that tells a connection that could not be taken up.
    log::Level lost_level = log::Level::kWarn;
    // Runs once when Close has closed the listener that Begin started; nothing when empty.
    std::function<void(const std::string& address)> ended;
  };

  // REQUIRES: loops outlive every handler of the accept loops.
  AcceptLoop(Loops& loops, Options options);

  // Opens, binds and listens on endpoint; on failure the socket is closed again and the error
  // is the listen error of shown.
  cause::Error Listen(const ::boost::asio::ip::tcp::endpoint& endpoint, const std::string& shown);
  // The endpoint the listener is bound to. REQUIRES: Listen succeeded.
  const ::boost::asio::ip::tcp::endpoint& Local() const { return local_; }
  // Starts the loops, each connection to serve; address is the listener's text in its log lines
  // and errors.
  void Begin(std::string address, Serve serve);
  // Closes the listener on its loop and waits for that.
  cause::Error Close();

 private:
  // The listening socket on the loop that accepts it.
  struct Member {
    Member(::boost::asio::io_context& io, size_t index) : index(index), acceptor(io), pause(io) {}
    const size_t index;  // of the tunnel loop; kNoLoop for a loop of the caller's
    ::boost::asio::ip::tcp::acceptor acceptor;
    ::boost::asio::steady_timer pause;
  };
  static constexpr size_t kNoLoop = static_cast<size_t>(-1);

  void Next(Member& member);
  void Accept(Member& member, const ::boost::system::error_code& ec);
  // Takes up fd on loop index (running there).
  void Take(size_t index, int fd, const ::boost::asio::ip::tcp::endpoint& peer);
  // Writes the lines of a gate's step.
  void Tell(const tool::AcceptGate::Step& step);
  // Waits, then asks again.
  void Pause(Member& member, std::chrono::milliseconds pause);

  static constexpr int kBatch = 64;

  Loops& loops_;
  const Options options_;
  Serve serve_;
  std::unique_ptr<Member> member_;  // made by Listen
  ::boost::asio::ip::tcp::endpoint local_;
  std::string address_;
  std::optional<tool::AcceptGate> gate_;  // made by Begin; used on the accept loop only
  bool begun_ = false;
};

// Runs the steps of one connection; an exception that passes them is told at error level and
// becomes their error.
::boost::asio::awaitable<cause::Error> Guarded(const macro::ContextPtr& ctx,
                                               ::boost::asio::awaitable<cause::Error> steps);

}  // namespace mesh::boost
