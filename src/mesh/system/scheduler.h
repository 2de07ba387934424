// The job scheduler of the system ("mesh-sys") and the local runtime hook.
//
// Stand-in until the scheduler lands: every operation fails with the not-implemented error, so
// that the registrations of the system compile and nothing runs by accident.
//
// Thread-safe: no state.
#pragma once

#include <memory>

#include "mesh/didor/runtime.h"
#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"

namespace mesh::system {

// The process-wide job scheduler, provider "mesh-sys".
class SystemScheduler final : public didor::Scheduler, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override;
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args) \
  didor::Outcome<R> Op(const macro::ContextPtr& ctx Args) const override;
#define MESH_ARG(T, F, k) , const T& k
#include "mesh/didor/def/scheduler.def"
#include "mesh/didor/def/undef.inc"
};

// The local runtime hook, provider "mesh-sys".
class DevKitsHook final : public didor::RuntimeHook, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Refresh(const macro::ContextPtr& ctx,
                       const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Start(const macro::ContextPtr& ctx,
                     const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Stop(const macro::ContextPtr& ctx,
                    const std::shared_ptr<didor::Runtime>& runtime) const override;
};

}  // namespace mesh::system
