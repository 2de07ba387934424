// The runtime binding of the gRPC transport's collaborators.
#include "mesh/grpc/aware.h"

#include "mesh/macro/registry.h"
#include "mesh/tool/published.h"

namespace mesh::grpc {
namespace {

// Starts with an empty Bindings rather than null, so that a load before Init still gives an object
// whose two members are null. The holder is made with new and not deleted, so it stays readable
// while the process exits.
tool::Published<Bindings>& Bound() {
  static auto* const published = new tool::Published<Bindings>(std::make_shared<const Bindings>());
  return *published;
}

}  // namespace

std::shared_ptr<const Bindings> Aware() { return Bound().Load(); }

std::shared_ptr<macro::Att> RuntimeAware::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh.client.grpc.runtime";
  return att;
}

// Fills a private object and stores it after both lookups succeed; an early return leaves the
// earlier bindings in place.
cause::Error RuntimeAware::Init() const {
  auto bindings = std::make_shared<Bindings>();
  bindings->JSON = macro::Load<codec::Codec>().GetAs<codec::Codec>("json");
  if (!bindings->JSON)
    return cause::Errorf("No %s provider named %s exist ", macro::Inspect<codec::Codec>(), "json");
  bindings->EDEN = macro::Load<mpc::Eden>().GetAs<mpc::Eden>("mesh-spi");
  if (!bindings->EDEN)
    return cause::Errorf("No %s provider named %s exist ", macro::Inspect<mpc::Eden>(), "mesh-spi");
  Bound().Store(std::move(bindings));
  return {};
}

}  // namespace mesh::grpc
