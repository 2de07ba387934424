// The TCP listener of the gRPC provider and its accept loop.
//
// The provider listens itself and hands every accepted connection to its front (front.h), so that
// the port keeps serving through a shortage of descriptors and bounds what it takes. Before each
// accept the listener asks the process's descriptor gate (tool::AcceptGate) as the other
// listeners do, and treats a failed accept as they do: one that concerns only the connection it
// would have taken is passed over (AcceptGate::Passes); after any other (no descriptors or memory
// are left, say) it pauses, for a time that grows while the failures go on. While fewer than the
// reserve of descriptors are left it pauses too. It says once when it pauses and once when it
// resumes. It pauses too while the front holds its cap on connections. Connections that wait
// meanwhile stay in the listen queue and are taken once there is room again.
//
// The other listeners accept on Asio's loops (boost/accept.h); this one accepts on a thread of its
// own, since the library serves the connections it is handed on threads of its own.
//
// A wildcard address ("0.0.0.0", "[::]", or no host) listens on both IPv6 and IPv4 where the host
// has IPv6, as the library's own listener does.
//
// Thread-safe: Serve runs on one thread; Stop may be called from any thread, once Serve runs or
// before; Port at any time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "mesh/cause/error.h"
#include "mesh/macro/context.h"

namespace mesh::grpc {

class Listener {
 public:
  // Listens on address ("host:port"); the failure is the mesh error "listen tcp <address>: <reason>".
  static cause::Result<std::unique_ptr<Listener>> Listen(const std::string& address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port listened on.
  int Port() const { return port_; }
  // What takes an accepted connection: its descriptor (non-blocking and close-on-exec, owned by
  // take from then on) and the peer's address without the port.
  using Take = std::function<void(int fd, const std::string& peer)>;
  // Accepts until Stop, handing each connection to take, while room (when given) says there is
  // room for one more; ctx is the context of the log lines. Returns the error of a failed wait
  // for the listener; none after Stop.
  cause::Error Serve(const macro::ContextPtr& ctx, const Take& take,
                     const std::function<bool()>& room = nullptr);
  // Ends Serve and closes the listener: new connections are refused from then on.
  void Stop();

 private:
  Listener(int fd, int wake, int port, std::string address);

  // Constant after construction.
  const int fd_;    // the listening socket, shut down by Stop, closed by the destructor
  const int wake_;  // an eventfd that Stop signals
  const int port_;
  const std::string address_;
  std::atomic<bool> stopped_{false};
};

}  // namespace mesh::grpc
