// Registration of the call core's providers.
#include "mesh/mpc/register.h"

#include "mesh/mpc/aware.h"
#include "mesh/mpc/eden.h"
#include "mesh/mpc/filter.h"

namespace mesh::mpc {

void RegisterCallCore() {
  RegisterFilters();
  RegisterEden();
  RegisterAware();
}

}  // namespace mesh::mpc
