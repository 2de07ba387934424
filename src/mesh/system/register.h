// Registration of the local system services.
//
// Thread-safe: call once each, from the ordered registration at start-up, before other threads
// start.
#pragma once

namespace mesh::system {

// The built-in "mesh-sys" providers; after the call core's and the gRPC transport's registration,
// before the client proxies'.
void RegisterSystem();

// The server sides of Builtin and Endpoint ("mesh-spi", with their stubs under Invoker and
// Caller); right after the client proxies.
void RegisterServerSides();

}  // namespace mesh::system
