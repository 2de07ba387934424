// The sidecar's entry point.
//
// Registers every provider in the fixed start-up order, then exits: the daemon itself arrives with
// the transports and the tunnel.
#include "mesh/sidecar/register.h"

int main() {
  mesh::sidecar::RegisterAll();
  return 0;
}
