// Placeholder definitions until the runtime binding is built.
#include "mesh/mpc/aware.h"

namespace mesh::mpc {

const RuntimeBindings& Aware() {
  static const RuntimeBindings none;
  return none;
}
void RegisterAware() {}

}  // namespace mesh::mpc
