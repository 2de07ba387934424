// The do-nothing Singularity and the registration of the shared model's providers.
#include "mesh/didor/singularity.h"

#include "mesh/didor/register.h"
#include "mesh/macro/registry.h"

namespace mesh::didor {

std::shared_ptr<macro::Att> NopSingularity::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-nop";
  return att;
}

Outcome<std::shared_ptr<RootKey>> NopSingularity::Reveal(const macro::ContextPtr&) const {
  return {nullptr, cause::NotImplementError()};
}

void RegisterModel() { macro::Provide<Singularity>(std::make_shared<NopSingularity>()); }

}  // namespace mesh::didor
