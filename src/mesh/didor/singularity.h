// The do-nothing Singularity: the provider of the root key pair when the hosting program gives
// none ("mesh-nop"). Its Reveal always fails with "API not implement now! " (E0000000600).
//
// Thread-safe: no state.
#pragma once

#include "mesh/didor/extension.h"
#include "mesh/macro/annotation.h"

namespace mesh::didor {

class NopSingularity final : public Singularity, public macro::SPI {
 public:
  // Name "mesh-nop" and nothing else.
  std::shared_ptr<macro::Att> Att() const override;
  Outcome<std::shared_ptr<RootKey>> Reveal(const macro::ContextPtr& ctx) const override;
};

}  // namespace mesh::didor
