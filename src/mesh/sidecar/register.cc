// Registration of every provider of the system, in one fixed order.
#include "mesh/sidecar/register.h"

namespace mesh::sidecar {

void RegisterAll() {
  // Components register here, dependencies first.
}

}  // namespace mesh::sidecar
