// The node environment: GetEnviron of the "mesh-sys" Network, its cache, the isolate placeholder
// and the lazily computed environment of the process.
//
// GetEnviron answers from its cache once a fetch has succeeded. Before that, in the isolate run
// mode (of the process or of the call) it answers with the placeholder identity and asks nobody;
// otherwise it fetches the environment from the bound Network provider (the client proxy). While
// the fetch is under way its call context carries a placeholder under "mesh.mpc.environ", so that
// the call core, which asks for the environment again while it prepares that very call, is
// answered at once instead of fetching again. The marker is removed from the caller's context
// when the fetch returns (the call core's clone keeps it), so a failed fetch is never answered
// later with the placeholder as a success.
//
// Thread-safe: GetEnviron takes no lock; the cached environment is read and replaced as one
// atomic step, and concurrent first calls may each fetch. The environments handed out are shared
// and read-only.
#pragma once

#include <atomic>
#include <memory>

#include "mesh/didor/context.h"
#include "mesh/system/facade.h"
#include "mesh/types/identity.h"

namespace mesh::system {

// The placeholder identity: node "QV0000000000000", institution "JG0000000000000000", every other
// field empty. The shared copy is what isolate mode answers; never change it.
const std::shared_ptr<types::Environ>& Placeholder();
// A fresh copy of the placeholder identity.
std::shared_ptr<types::Environ> NewPlaceholder();

// "mesh.mpc.environ": the environment under fetch with this context; default nothing.
extern const didor::Key EnvironKey;

// The "mesh-sys" Network: every operation forwarded but GetEnviron.
class SystemNetwork final : public Forward<didor::Network>, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override { return MeshSysAtt(); }
  // The cached environment; else the placeholder in isolate mode; else the environment under fetch
  // in ctx; else a fetch from the bound provider: its failure as a mesh error (nothing cached), its
  // result cached when present.
  didor::Outcome<std::shared_ptr<types::Environ>> GetEnviron(const macro::ContextPtr& ctx) const override;

 private:
  mutable std::atomic<std::shared_ptr<types::Environ>> environ_;
};

// The process-wide node network facade (the one filed as "mesh-sys").
const std::shared_ptr<SystemNetwork>& Network();

// The node environment of the process: the first one that GetEnviron of Network() gives to a fresh
// call context; until one is obtained each read tries again, and a failure is logged at error level
// and gives null.
std::shared_ptr<types::Environ> Environ();
// Test hook: replaces the process's node environment; null makes the next read compute it again.
void SetEnvironForTest(std::shared_ptr<types::Environ> environ);

}  // namespace mesh::system
