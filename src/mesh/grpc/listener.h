// The TCP listener of the gRPC provider and its accept loop.
//
// The provider listens itself and hands every accepted connection to the library's server, so
// that the port keeps serving through a shortage of descriptors: an accept that fails for want of
// descriptors or memory (too many open files, say) is tried again after a pause that doubles from
// 5 ms up to 1 s while the failures go on. Connections that wait meanwhile stay in the listen
// queue and are taken once descriptors are free again. The first failure of such an episode is
// logged at warn level, and its end at info level: the episode ends when the queue is empty again,
// so that a process hovering at its limit tells it once.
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
  // Accepts until Stop, handing each connection (its descriptor, non-blocking and close-on-exec)
  // to take, which owns it from then on; ctx is the context of the log lines. Returns the error
  // of an accept that can never succeed (the listener broke); none after Stop.
  cause::Error Serve(const macro::ContextPtr& ctx, const std::function<void(int fd)>& take);
  // Ends Serve and closes the listener: new connections are refused from then on.
  void Stop();

 private:
  Listener(int fd, int wake, int port, std::string address);

  // Constant after construction.
  const int fd_;    // the listening socket, closed by Stop
  const int wake_;  // an eventfd that Stop signals
  const int port_;
  const std::string address_;
  std::atomic<bool> stopped_{false};
};

}  // namespace mesh::grpc
