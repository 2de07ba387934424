// Registration of the local system services (only the built-in diagnostics so far).
#include "mesh/system/register.h"

#include <memory>

#include "mesh/macro/registry.h"
#include "mesh/system/builtin.h"

namespace mesh::system {

void RegisterSystem() { macro::Provide<didor::Builtin>(std::make_shared<MeshBuiltin>()); }

}  // namespace mesh::system
