// The HTTP/1.x server of the provider: Boost.Beast on Asio event loops.
//
// Connections are read and written on a few event loops without blocking, so an idle connection
// holds no thread; each loop has a thread of its own and the connections of that loop alone (new
// connections go to the loops in turn). For each request the server reads the header (at most 1 MiB; the
// whole header must arrive within 60 s of the wait for it, which also ends a keep-alive
// connection left idle that long), looks the route up, refuses a body larger than the route allows
// before reading it (500 "http: file larger than 1073741824 bytes" for the upload route, 413
// otherwise), answers "Expect: 100-continue" once it is about to read the body, reads the body
// (which spills to a temporary file when large) and then runs the route's handler, which may
// block. A route marked as never blocking (BodyBound::on_loop, or BodyBound::on_loop_for of the
// request) runs on the connection's loop; any other goes to the shared worker pool
// (`tool::Pool::Post`), so that a handler that blocks never holds up another connection, and its
// answer comes back on the connection's loop. A streamed body (a file) follows its head one piece of 64 KiB
// at a time, each read on the pool and written from the loop. A request that no route takes is answered by
// the router's rules without the pool. Requests of one connection are served one after the other.
//
// What the peer sends is bounded before any route sees it: a field name or value past 65,533
// bytes, like a header past 1 MiB, is answered 431; a malformed header or chunk, or a
// "Transfer-Encoding" whose last coding is not chunked, 400; a coding other than chunked, 501 (each
// closes the connection). A body or an answer that moves no byte for ServerOptions::body_timeout,
// or fewer than ServerOptions::min_rate bytes a second over a window of rate_window, ends its
// connection (such a body is answered 408 first, such an answer is reset); a body that would take
// the temporary files of the process past ServerOptions::spill_budget is refused with 503. A peer
// address holds at most ServerOptions::peer_connections connections: one more is answered 503 and
// closed at once. An exception that escapes a handler on a loop ends what that handler served, not
// the loop.
//
// Each request charges the memory of the calls in flight (ServerOptions::memory) for what it
// holds, as it comes to hold it: the bytes of its header with the room of the read buffer that
// holds them, the bytes of its body as they arrive until they go to the body's file, and the
// decoding of its body (its size times its format's peak per byte, codec::ReadFootprint) when its
// handler begins; all of it until the handler is done. A header that does not fit is answered 503
// with "Retry-After: 1", a body 503 the same way; a body whose decoding alone would pass the
// budget's share of one call is answered as the route answers a body too large, before it is
// read. The charges of one peer address together hold at most that share.
//
// A connection that ends while request bytes are still unread (a refused or unread body, a
// malformed request) ends its sending side after the answer, then reads and discards for at most
// 5 s and 64 MiB before it closes, so that a client still sending reads the answer, not a reset.
//
// The server accepts through the accept loop of the tunnel's listeners (boost/accept.h), on its
// first loop: the descriptor gate pauses it while the process is short of descriptors or accepts
// fail, and the cap on the connections of one peer address is kept there.
//
// `Close` closes the listener and every live connection at once, without waiting for requests
// that are still running (their answers are dropped).
//
// Thread-safe: Listen, then Serve on one task; Close from any task, also before Serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mesh/cause/error.h"
#include "mesh/http/router.h"
#include "mesh/http/wire.h"
#include "mesh/macro/context.h"
#include "mesh/tool/memory.h"

namespace mesh::http {

struct ServerOptions {
  // A request body or an answer that moves no byte this long ends its connection.
  std::chrono::seconds body_timeout{60};
  // A request body or an answer that moves fewer than min_rate bytes a second over a window of
  // rate_window (the first window counted from its start) ends its connection; 0 turns it off.
  uint64_t min_rate = 500;
  std::chrono::seconds rate_window{10};
  // The connections that one peer address may hold at once; 0 for no cap.
  int64_t peer_connections = 1024;
  // The memory that requests charge (tool::CallMemory() when null); must outlive the server.
  tool::MemoryBudget* memory = nullptr;
  // The bytes that the temporary files of request bodies of the whole process may hold together.
  uint64_t spill_budget = uint64_t{2} << 30;
  // The event-loop threads; 0: as many as the process may run on, at most four.
  unsigned loops = 0;
};

// The options the settings give: the body time-out in whole seconds under MESH_HTTP_BODY_TIMEOUT,
// MESH-HTTP-BODY-TIMEOUT, mesh.http.body.timeout, mesh_http_body_timeout or
// mesh-http-body-timeout, the spill budget in whole MiB under the same forms of
// MESH_HTTP_SPILL_BUDGET, the event-loop threads under the same forms of MESH_HTTP_LOOPS (each its
// default when it is not a positive number); the lowest rate in bytes a second under the same
// forms of MESH_HTTP_MIN_RATE and its window in whole seconds under those of
// MESH_HTTP_MIN_RATE_WINDOW, the connections of one peer under those of
// MESH_HTTP_PEER_CONNECTIONS (each its default when it is not a number from 0, or from 1 for the
// window).
ServerOptions ServerOptionsFromSettings();

class Server {
 public:
  // router: the one handler of every request; ctx: the context of the server's own log lines.
  Server(std::shared_ptr<const Router> router, macro::ContextPtr ctx,
         ServerOptions options = ServerOptionsFromSettings());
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

  // What the server alone uses (server.cc); what it shares with its connections is in
  // server_state.h.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mesh::http
