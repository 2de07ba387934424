// A listening socket of the tunnel and its accept loop, which the gateway and the outbound
// listeners share.
//
// The loop runs on one of the tunnel's loops, the next in turn, or on an io_context of the
// caller's; at each readiness it takes every connection that waits (up to a batch) and hands each
// to the tunnel loop with the fewest connections, where it is taken up (without a hand-off when
// that is the loop that accepted it). Or it runs on every tunnel loop at once (`every_loop`, the
// gateway's way), each loop accepting on its own copy of the one listening socket and taking up
// what it accepts itself: a new connection costs no hand-off between threads, and it goes to a loop
// that has time for it, since a loop busy with handshakes comes to the socket last.
//
// Or the caller takes each connection up itself (`take`, with `io`): the loop accepts on the
// caller's io_context and hands it each connection as a descriptor, there, and the tunnel's loops
// are not used (the HTTP server's way, whose connections live on loops of its own).
//
// A listener may cap the connections of each peer address (`per_peer`, see tool/peers.h): a
// connection past its peer's share is closed as soon as it is accepted, before anything is read
// from it (`refuse` may answer it first); a connection that is served keeps its place until what
// serves it lets its hold go.
//
// Before each accept it asks the descriptor gate of the listener (see tool/descriptors.h): while
// the process is short of descriptors, accepting pauses and resumes once it is not. A failed
// accept that concerns only the connection it would have taken is passed over
// (AcceptGate::Passes); any other that is not the closed listener (too many open files, say)
// pauses too, for a time that grows while the failures go on, so the port keeps serving. Each
// pause is told once at warn level and its end at info level, however many loops accept. A
// connection that cannot be taken up (its registration with the loop fails, or an exception) is
// told and lost; the loop goes on. Closing the listener ends the loop.
//
// Thread-safe: Listen or Adopt before Begin, from one thread; Close from any thread but the accept
// loops'. take and refuse run on the loop that accepts. The loops keep the object alive until they
// have ended.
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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/boost/conn.h"
#include "mesh/boost/loops.h"
#include "mesh/boost/trace.h"
#include "mesh/cause/error.h"
#include "mesh/macro/context.h"
#include "mesh/tool/descriptors.h"
#include "mesh/tool/peers.h"

namespace mesh::boost {

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  // Serves one accepted connection on loop index of the loops, running there (the loop counts
  // it already: see Loops::Took; what serves it calls Left when it ends). hold is the connection's
  // place in its peer's share, kept for as long as the connection lives.
  using Serve = std::function<void(::boost::asio::io_context& loop, size_t index,
                                   std::unique_ptr<TcpConn> conn, tool::PeerHold hold)>;

  // Takes up one accepted connection, on the loop that accepted it: its descriptor (non-blocking,
  // close-on-exec, owned by the callee from then on), its peer, and its place in the peer's share.
  using TakeUp =
      std::function<void(int fd, const ::boost::asio::ip::tcp::endpoint& peer, tool::PeerHold hold)>;

  struct Options {
    bool reuse_address = false;
    // The loop to accept on; null for one of the tunnel's loops, the next in turn. It must outlive
    // every handler of the accept loop.
    ::boost::asio::io_context* io = nullptr;
    // Accept on every tunnel loop, each taking up its own connections; io is then unused.
    bool every_loop = false;
    // The context of the loops' warn lines.
    macro::ContextPtr log_ctx;
    // The level of the line that tells a connection that could not be taken up.
    log::Level lost_level = log::Level::kWarn;
    // Runs once when Close has closed the listener that Begin started; nothing when empty.
    std::function<void(const std::string& address)> ended;
    // The connections one peer address may hold at once; 0 for no cap.
    int64_t per_peer = 0;
    // Takes each connection up in the place of the tunnel's loops and of Begin's serve; only with
    // io, and not with every_loop.
    TakeUp take{};
    // Runs on a connection past its peer's share (its descriptor, non-blocking) before it is
    // closed; nothing when empty.
    std::function<void(int fd)> refuse{};
  };

  // REQUIRES: loops outlive every handler of the accept loops.
  AcceptLoop(Loops& loops, Options options);
  // Without the tunnel's loops. REQUIRES: options.io and options.take are set.
  explicit AcceptLoop(Options options);

  // Opens, binds and listens on endpoint (and copies the socket to every loop for every_loop); on
  // failure every socket is closed again and the error is the listen error of shown.
  cause::Error Listen(const ::boost::asio::ip::tcp::endpoint& endpoint, const std::string& shown);
  // Accepts on listening, a socket of the caller's already bound and listening on options.io, which
  // the loop owns from then on; the error is the failure to make it non-blocking or to read its
  // address, the socket closed.
  cause::Error Adopt(::boost::asio::ip::tcp::acceptor listening);
  // The endpoint the listener is bound to. REQUIRES: Listen or Adopt succeeded.
  const ::boost::asio::ip::tcp::endpoint& Local() const { return local_; }
  // Starts the loops, each connection to serve (or to options.take); address is the listener's
  // text in its log lines and errors.
  void Begin(std::string address, Serve serve = nullptr);
  // Closes the listener on each of its loops and waits for that.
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
  // Takes the connections that wait on member's socket, up to a batch; false when accepting
  // pauses (the pause is set).
  bool AcceptBatch(Member& member);
  // Takes up fd on loop index (running there).
  void Take(size_t index, int fd, const ::boost::asio::ip::tcp::endpoint& peer, tool::PeerHold hold);
  // Writes the lines of a gate's step. REQUIRES: gate_mu_ held.
  void Tell(const tool::AcceptGate::Step& step);
  // Waits, then asks again.
  void Pause(Member& member, std::chrono::milliseconds pause);

  static constexpr int kBatch = 64;
  // With a socket on every loop, each takes a few at a time, so that a burst spreads over them.
  static constexpr int kEveryLoopBatch = 4;

  Loops* const loops_;  // null with options_.take
  const Options options_;
  Serve serve_;
  std::vector<std::unique_ptr<Member>> members_;  // made by Listen; the first bound the port
  ::boost::asio::ip::tcp::endpoint local_;
  std::string address_;
  std::mutex gate_mu_;                    // the accept loops share the gate and its lines
  std::optional<tool::AcceptGate> gate_;  // made by Begin; guarded by gate_mu_
  std::optional<tool::PeerLimit> peers_;  // made by Begin; thread-safe itself
  bool begun_ = false;
};

// Runs the steps of one connection; an exception that passes them is told at error level and
// becomes their error.
::boost::asio::awaitable<cause::Error> Guarded(const macro::ContextPtr& ctx,
                                               ::boost::asio::awaitable<cause::Error> steps);

}  // namespace mesh::boost
