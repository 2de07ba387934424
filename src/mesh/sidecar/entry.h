// The sidecar's entry point, after the registration of every provider.
//
// Thread-safe: Main runs once, in the main thread, before any other thread exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mesh/didor/runtime.h"

namespace mesh::sidecar {

// The host under which the peers reach this node: MESH_RUNTIME_HOST, MESH-RUNTIME-HOST,
// mesh.runtime.host, mesh_runtime_host or mesh-runtime-host, else the local address (tool::IP,
// whose failure lines are appended to failures rather than logged). Read at each use.
std::string RuntimeHost(std::vector<std::string>& failures);

// The runtime port of the sidecar: its transports listen on it (gRPC) and on the next (HTTP).
inline constexpr int kRuntimePort = 7204;

// Runs the sidecar and ends the process: puts the process into the isolate run mode, sets
// "mesh.name" to "sidecar" and "mesh.runtime" to RuntimeHost() and ":7204" (an earlier key form of
// either setting still wins), starts the logging layer, makes the sidecar's directory under the
// home directory (under the working directory when there is none), sends standard error into its "error.log"
// and runs the daemon "SIDECAR" with the PID file "mesh.lock" there, hook and waiter. The process ends with
// status 0, or, after an interrupt has stopped the runtime, with the status of the shutdown callbacks (which
// remove the PID file and release its lock first). REQUIRES: every provider is registered and no other thread
// runs.
[[noreturn]] void Main(std::shared_ptr<didor::RuntimeHook> hook, std::shared_ptr<didor::Waiter> waiter);

}  // namespace mesh::sidecar
