// The sidecar's entry point.
//
// Registers every provider in the fixed start-up order (no log line, no thread), then runs the
// sidecar with its one runtime starter as the daemon's hook and waiter.
#include <memory>

#include "mesh/sidecar/entry.h"
#include "mesh/sidecar/register.h"
#include "mesh/sidecar/runtime.h"

int main() {
  mesh::sidecar::RegisterAll();
  auto mooter = std::make_shared<mesh::sidecar::Mooter>();
  mesh::sidecar::Main(mooter, mooter);
}
