// The runtime binding of the call core's collaborators.
#include "mesh/mpc/aware.h"

#include "mesh/didor/runtime.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/tool/published.h"

namespace mesh::mpc {
namespace {

// The holder is created on first use with an empty set of bindings, which is what keeps Aware from
// returning null before Init. It is allocated and not deleted, so a call still running while
// static objects are destroyed at exit can load from it.
tool::Published<RuntimeBindings>& Bindings() {
  static auto* const published =
      new tool::Published<RuntimeBindings>(std::make_shared<const RuntimeBindings>());
  return *published;
}

// The provider of interface I under name, or a fatal line naming the interface.
template <class I>
std::shared_ptr<const I> Bind(const std::string& name) {
  std::shared_ptr<const I> found = macro::Load<I>().template GetAs<I>(name);
  if (!found) log::Fatal0("No %s provider named %s exist ", macro::Inspect<I>(), name);
  return found;
}

class RuntimeAware final : public didor::RuntimeAware, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "mesh.client.mpc.runtime";
    return att;
  }

  didor::Outcome<void> Init() const override {
    auto bindings = std::make_shared<RuntimeBindings>();
    bindings->Network = Bind<didor::Network>("mesh-sys");
    bindings->Registry = Bind<didor::Registry>("mesh-sys");
    bindings->Scheduler = Bind<didor::Scheduler>("mesh-sys");
    bindings->JSON = Bind<codec::Codec>("json");
    bindings->Builtin = Bind<didor::Builtin>("mesh-sys");
    // Stored after all five Bind calls have succeeded. Filling the published object field by field
    // instead would let a concurrent reader see some collaborators bound and others still null.
    Bindings().Store(std::move(bindings));
    return {};
  }
};

}  // namespace

std::shared_ptr<const RuntimeBindings> Aware() { return Bindings().Load(); }

void RegisterAware() { macro::Provide<didor::RuntimeAware>(std::make_shared<RuntimeAware>()); }

}  // namespace mesh::mpc
