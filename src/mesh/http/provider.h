// The HTTP provider "http": the node's plain HTTP/1.x endpoint.
//
// Routes, in this order: the diagnostics pages under "/debug/", "/stats", each handler plug-in
// (registry key "Handler") at its annotation's Pattern for the nine methods, each web file system
// (registry key "FileSystem", see static.h) at its annotation's Pattern joined with "/*filepath"
// for GET and HEAD, then mesh calls on "/" and "/mpc/invoke" for the nine methods (see
// forward.h). The same key holds the client proxy of the mesh interface "FileSystem", which is no
// web file system and is passed over; this system registers none. A route that cannot be made
// keeps the provider from serving. The server never speaks TLS, whatever configuration Start is
// given.
//
// Every lookup of "http" under Provider gives a new provider. Start serves until Close, then logs
// "Http broker up with %s fail, %s" and returns no error; Close drops the listener and every
// connection at once; a Close before Start makes that Start return at once.
//
// Thread-safe: Start and Close may run on different tasks; the server handle is guarded.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mesh/http/router.h"
#include "mesh/macro/annotation.h"
#include "mesh/mpc/reference.h"

namespace mesh::http {

class Server;

// The body a mesh call over HTTP may bring.
inline constexpr uint64_t kInvokeBodyLimit = uint64_t{64} << 20;

class HttpProvider final : public mpc::Provider {
 public:
  HttpProvider();
  ~HttpProvider() override;
  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Start(const macro::ContextPtr& ctx, const std::string& address,
                     const std::shared_ptr<const mpc::ServerTLS>& tls) const override;
  cause::Error Close() const override;

  // The port that Start listens on once serving (0 before): for a listen address with port 0.
  int Port() const;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

// The routes of the provider, in their order.
cause::Result<std::shared_ptr<Router>> MakeRouter();

}  // namespace mesh::http
