// Annotations.
#include "mesh/macro/annotation.h"

#include "mesh/cause/format.h"

namespace mesh::macro {

// The text is this object's address, so a copy with equal fields prints differently.
std::string Att::String() const { return cause::Sprintf("%p", static_cast<const void*>(this)); }
std::string MPSAnnotation::String() const { return cause::Sprintf("%p", static_cast<const void*>(this)); }

namespace {
// Never deleted: each caller below keeps the pointer in a static local, so the references handed
// out stay valid even while other statics are destroyed at exit.
const Btt* NewBinding(std::string topic, std::string code) {
  auto* b = new Btt();
  b->Topic = std::move(topic);
  b->Code = std::move(code);
  return b;
}
}  // namespace

const Btt& MetadataRegistrationEvent() {
  static const Btt* b = NewBinding("mesh.registry.event.metadata", "*");
  return *b;
}
const Btt& SystemClockEvent() {
  static const Btt* b = NewBinding("mesh.schedule.system.clock", "*");
  return *b;
}
const Btt& TCPRegisterEvent() {
  static const Btt* b = NewBinding("mesh.tcp.register", "");
  return *b;
}

}  // namespace mesh::macro
