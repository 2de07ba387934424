// Stand-in of the registration of the server sides: nothing is registered yet.
#include "mesh/system/register.h"

namespace mesh::system {

void RegisterServerSides() {}

}  // namespace mesh::system
