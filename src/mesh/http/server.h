// The HTTP/1.x server of the provider: Boost.Beast on Asio event loops.
//
// Connections are read and written on a few event-loop threads without blocking, so an idle
// connection holds no thread. For each request the server reads the header (at most 1 MiB; the
// whole header must arrive within 60 s of the wait for it, which also ends a keep-alive
// connection left idle that long), looks the route up, refuses a body larger than the route allows
// before reading it (500 "http: file larger than 1073741824 bytes" for the upload route, 413
// otherwise), answers "Expect: 100-continue" once it is about to read the body, reads the body
// (which spills to a temporary file when large) and then hands the request to the shared worker
// pool (`tool::Pool::Post`), where the route's handler runs and may block; only a route marked as
// never blocking (BodyBound::on_loop) runs on the loop. The answer goes back on the connection's
// loop; a streamed body (a file) follows its head one piece of 64 KiB at a time, each read on the
// pool and written from the loop. A request that no route takes is answered by the router's rules
// without the pool.
// Requests of one connection are served one after the other. Reading a body and writing an answer
// have no time limit.
//
// A connection that ends while request bytes are still unread (a refused or unread body, a
// malformed request) ends its sending side after the answer, then reads and discards for at most
// 5 s and 64 MiB before it closes, so that a client still sending reads the answer, not a reset.
//
// `Close` closes the listener and every live connection at once, without waiting for requests
// that are still running (their answers are dropped).
//
// Thread-safe: Listen, then Serve on one task; Close from any task, also before Serve.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mesh/cause/error.h"
#include "mesh/http/router.h"
#include "mesh/macro/context.h"

namespace mesh::http {

// The longest request header.
inline constexpr uint32_t kHeaderLimit = uint32_t{1} << 20;

class Server {
 public:
  // router: the one handler of every request; ctx: the context of the server's own log lines.
  Server(std::shared_ptr<const Router> router, macro::ContextPtr ctx);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on address ("host:port", the host may be empty or in brackets). Fails as
  // "listen tcp ADDRESS: ..." when the address does not parse or cannot be bound.
  cause::Error Listen(const std::string& address);
  // Serves until Close; gives "http: Server closed" then, or the failure that ended serving.
  cause::Error Serve();
  // Ends serving and drops every connection. Before Listen it makes Listen fail at once.
  cause::Error Close();
  // The port listened on; 0 before Listen.
  int Port() const;

  // What the connections share with the server (server.cc).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mesh::http
