// The HTTP provider.
#include "mesh/http/provider.h"

#include "mesh/http/debug.h"
#include "mesh/http/forward.h"
#include "mesh/http/handler.h"
#include "mesh/http/request.h"
#include "mesh/http/server.h"
#include "mesh/http/static.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"

namespace mesh::http {

// Serves HTTP for a node: Start builds a router with MakeRouter, wraps it in a Server, publishes
// that server in the shared State and then blocks in Listen and Serve. Close and Port may run
// meanwhile on other tasks and reach the server only through State. Start and Close each touch
// both fields under one hold of mu, so whichever comes second sees the other: Close finds the
// server, or Start finds closed set and closes the server itself.
struct HttpProvider::State {
  std::mutex mu;
  // Guarded by mu.
  std::shared_ptr<Server> server;
  bool closed = false;
};

HttpProvider::HttpProvider() : state_(std::make_shared<State>()) {}
HttpProvider::~HttpProvider() = default;

std::shared_ptr<macro::Att> HttpProvider::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "http";
  att->Prototype = true;
  // Each construction makes its own State, so closing one provider leaves those from other lookups
  // open.
  att->Constructor = [] { return std::make_shared<HttpProvider>(); };
  return att;
}

cause::Result<std::shared_ptr<Router>> MakeRouter() {
  auto router = std::make_shared<Router>();
  if (cause::Error err = RouteDebug(*router)) return {nullptr, err};
  // "/stats" never blocks: it is answered on the connection's loop.
  BodyBound on_loop;
  on_loop.on_loop = true;
  if (cause::Error err = router->Add("GET", "/stats", Stats, on_loop)) return {nullptr, err};
  for (const std::shared_ptr<macro::SPI>& provider : macro::Load<Handler>().List()) {
    auto handler = std::dynamic_pointer_cast<const Handler>(provider);
    if (!handler) continue;
    const std::string pattern = handler->Att()->Pattern;
    // The lambda holds the handler by shared_ptr, so the plug-in lives as long as its route; path
    // parameters are dropped.
    const Handle handle = [handler](ResponseWriter& w, const Request& r, const Params&) {
      handler->ServeHTTP(w, r);
    };
    if (cause::Error err = router->Any(pattern, handle, handler->Bound())) return {nullptr, err};
  }
  for (const std::shared_ptr<macro::SPI>& provider : macro::Load<FileSystem>().List()) {
    // The key also holds the client proxy of the mesh interface of that name, which is passed over.
    auto fs = std::dynamic_pointer_cast<const FileSystem>(provider);
    if (!fs) continue;
    if (cause::Error err = StaticFS(*router, fs->Att()->Pattern, fs)) return {nullptr, err};
  }
  // A mesh call runs on the loop when its execution never blocks.
  BodyBound invoke{kInvokeBodyLimit};
  invoke.on_loop_for = NeverBlocks;
  if (cause::Error err = router->Any("/", Forward, invoke)) return {nullptr, err};
  if (cause::Error err = router->Any("/mpc/invoke", Forward, invoke)) return {nullptr, err};
  return {router, {}};
}

cause::Error HttpProvider::Start(const macro::ContextPtr& ctx, const std::string& address,
                                 const std::shared_ptr<const mpc::ServerTLS>&) const {
  cause::Result<std::shared_ptr<Router>> router = MakeRouter();
  if (router.err) {
    log::Error(ctx, "Http broker up with %s fail, %s", address, router.err.Text());
    return {};
  }
  auto server = std::make_shared<Server>(router.value, ctx);
  {
    // Released before Listen and Serve: Close and Port take the same mutex and would otherwise
    // wait for as long as serving lasts.
    std::lock_guard l(state_->mu);
    if (state_->closed) (void)server->Close();
    state_->server = server;
  }
  log::Info(ctx, "Listening and serving HTTP 1.x on %s", address);
  cause::Error err = server->Listen(address);
  // Serve is skipped when Listen fails, so the log line below carries the listen error.
  if (!err) err = server->Serve();
  log::Error(ctx, "Http broker up with %s fail, %s", address, err.Text());
  return {};
}

cause::Error HttpProvider::Close() const {
  std::shared_ptr<Server> server;
  {
    std::lock_guard l(state_->mu);
    state_->closed = true;
    // The copied handle keeps the server alive once the lock is gone, so closing it doesn't hold
    // up Port.
    server = state_->server;
  }
  if (!server) return {};
  return server->Close();
}

int HttpProvider::Port() const {
  std::shared_ptr<Server> server;
  {
    std::lock_guard l(state_->mu);
    server = state_->server;
  }
  return server ? server->Port() : 0;
}

}  // namespace mesh::http
