// The sidecar's entry point.
//
// Starts the signal watchers before any other thread exists (so that every later thread inherits
// the blocked signals), registers every provider in the fixed start-up order, then exits: the
// daemon itself arrives with the transports and the tunnel.
#include "mesh/log/log.h"
#include "mesh/sidecar/register.h"

int main() {
  mesh::log::Init();
  mesh::sidecar::RegisterAll();
  return 0;
}
