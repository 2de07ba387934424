// The built-in diagnostics ("mesh-sys").
//
// Stand-in until the diagnostics land: every operation fails with the not-implemented error.
//
// Thread-safe: no state.
#pragma once

#include <memory>

#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"

namespace mesh::system {

class MeshBuiltin final : public didor::Builtin, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override;
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args) \
  didor::Outcome<R> Op(const macro::ContextPtr& ctx Args) const override;
#define MESH_ARG(T, F, k) , const T& k
#include "mesh/didor/def/builtin.def"
#include "mesh/didor/def/undef.inc"
};

}  // namespace mesh::system
