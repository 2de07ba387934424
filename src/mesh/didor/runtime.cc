// The system's task starter and the bindings of the built-in periodic events.
#include "mesh/didor/runtime.h"

#include <thread>

#include "mesh/log/log.h"

namespace mesh::didor {

void MeshRuntime::Submit(const std::function<void()>& routine) const {
  // Try logs what escapes the routine (its reason and the stack).
  std::thread([routine] { static_cast<void>(log::Try(nullptr, routine)); }).detach();
}

const macro::Btt& MetadataRegisterEvent() { return macro::MetadataRegistrationEvent(); }

const macro::Btt& SystemClock() { return macro::SystemClockEvent(); }

}  // namespace mesh::didor
