// The binding of the providers to which the local facades forward.
#include "mesh/system/aware.h"

#include "mesh/macro/registry.h"
#include "mesh/system/facade.h"
#include "mesh/system/session.h"
#include "mesh/tool/published.h"

namespace mesh::system {
namespace {

tool::Published<Bindings>& Published() {
  static auto* const published = new tool::Published<Bindings>(std::make_shared<const Bindings>());
  return *published;
}

// Whether a candidate is one of the system's own providers, which a facade must never forward to.
template <class I>
bool PassedOver(const I&) {
  return false;
}
bool PassedOver(const didor::Transport& candidate) {
  return dynamic_cast<const MeshTransport*>(&candidate) != nullptr;
}

// The provider of I: "mesh-spi", else "mesh-mpi", each unless it is passed over.
template <class I>
std::shared_ptr<const I> Find() {
  macro::ServiceLoader& loader = macro::Load<I>();
  for (const char* name : {"mesh-spi", "mesh-mpi"}) {
    std::shared_ptr<const I> candidate = loader.template GetAs<I>(name);
    if (candidate && !PassedOver(*candidate)) return candidate;
  }
  return nullptr;
}

template <class I>
cause::Error BindField(Bindings& bindings, std::shared_ptr<const I> Bindings::*field) {
  std::shared_ptr<const I> found;
  if constexpr (std::is_same_v<I, codec::Codec>) {
    found = macro::Load<I>().template GetAs<I>("json");
    if (!found) return cause::Errorf("No %s provider named %s exist ", macro::Inspect<I>(), "json");
  } else {
    found = Find<I>();
    if (!found) return internal::Unbound(macro::Inspect<I>());
  }
  bindings.*field = std::move(found);
  return {};
}

}  // namespace

std::shared_ptr<const Bindings> Aware() { return Published().Load(); }

std::shared_ptr<macro::Att> RuntimeAware::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh.client.system.runtime";
  return att;
}

cause::Error RuntimeAware::Init() const {
  auto bindings = std::make_shared<Bindings>();
  cause::Error err;
  std::apply([&](auto... field) { ((err = err ? err : BindField(*bindings, field)), ...); },
             Bindings::kFields);
  if (err) return err;
  Published().Store(std::move(bindings));
  return {};
}

namespace internal {

cause::Error Unbound(std::string_view interface) {
  return cause::Errorf("No %s provider named %s exist ", interface, "mesh-mpi");
}

}  // namespace internal

std::shared_ptr<macro::Att> MeshSysAtt() {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-sys";
  return att;
}

}  // namespace mesh::system
