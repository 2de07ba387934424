// The collaborators that the call core binds once at start-up: the local facades of the node
// network, the mesh registry, the job scheduler and the built-in diagnostics ("mesh-sys"), and the
// JSON codec.
//
// Thread-safe: Init runs on the start-up task before any call is made or served; the bindings are
// published whole, so a reader sees the old or the new ones, never a mix.
#pragma once

#include <memory>
#include <string_view>

#include "mesh/codec/codec.h"
#include "mesh/didor/services.h"

namespace mesh::mpc {

// The implementation language that this node reports in its published services.
inline constexpr std::string_view Lang = "C++";

struct RuntimeBindings {
  std::shared_ptr<const didor::Network> Network;
  std::shared_ptr<const didor::Registry> Registry;
  std::shared_ptr<const didor::Scheduler> Scheduler;
  std::shared_ptr<const codec::Codec> JSON;
  std::shared_ptr<const didor::Builtin> Builtin;
};

// The bindings, never null: empty until the runtime-aware component "mesh.client.mpc.runtime" has
// run Init. A later Init (a test's rebinding) publishes new bindings; a caller keeps the ones it took.
std::shared_ptr<const RuntimeBindings> Aware();

// Files the runtime-aware component "mesh.client.mpc.runtime": its Init binds the five from the
// provider registry, and ends the process with a fatal line naming the interface of one that is
// missing.
void RegisterAware();

}  // namespace mesh::mpc
