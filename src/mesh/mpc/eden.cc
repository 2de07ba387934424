// Placeholder definitions until the registry of executions is built.
#include "mesh/mpc/eden.h"

namespace mesh::mpc {

void RegisterEden() {}

}  // namespace mesh::mpc
