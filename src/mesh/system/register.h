// Registration of the local system services.
//
// Thread-safe: call once each, from the ordered registration at start-up (sidecar::RegisterAll),
// before other threads start. Nothing here starts a thread or a gRPC object.
#pragma once

namespace mesh::system {

// The eighteen providers of the local system, in this order (which fixes the defaults): Builtin,
// Cache, Cluster, Devops, Dispatcher ("mesh-spi"), Evaluator, RuntimeHook, KMS, KV, Network,
// Publisher, Registry, RuntimeAware ("mesh.client.system.runtime"), Savepoint, Scheduler,
// Sequence, Transport ("mesh-sys", alias "mesh-spi"), Session; every other one as "mesh-sys".
// Call after the call core and the transports and before the client proxies, so that each local
// provider is its interface's default.
void RegisterSystem();

// The server sides and stubs of the built-in services; call right after the client proxies.
void RegisterServerSides();

}  // namespace mesh::system
