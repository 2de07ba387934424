// The do-nothing Singularity.
#include "mesh/didor/singularity.h"

#include <memory>

namespace mesh::didor {

std::shared_ptr<macro::Att> NopSingularity::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-nop";
  return att;
}

// The null key comes with the error, so a caller must test the error before it touches the key.
Outcome<std::shared_ptr<RootKey>> NopSingularity::Reveal(const macro::ContextPtr&) const {
  return {nullptr, cause::NotImplementError()};
}

}  // namespace mesh::didor
