// Registration of the gRPC transport: the consumer "grpc" (under Consumer and Channel), the
// provider prototype "grpc", the runtime-aware component "mesh.client.grpc.runtime", and the
// routing of the Protocol Buffers runtime's log lines into the logger.
//
// Registration makes no gRPC object (the library starts threads of its own, and the daemon sets
// environment values after registration and before its first thread): channels, credentials and
// servers are made at use.
//
// Thread-safe: call once, from the ordered registration at start-up, before other threads start,
// after the call core's registration.
#pragma once

namespace mesh::grpc {

void RegisterGrpc();

}  // namespace mesh::grpc
