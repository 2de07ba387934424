// The runtime binding of the HTTP transport's collaborators.
#include "mesh/http/aware.h"

#include "mesh/macro/registry.h"
#include "mesh/tool/published.h"

namespace mesh::http {
namespace {

// The holder is made on the first call and never deleted, so it still stands while static objects
// are destroyed at exit. It starts with a Bindings whose pointers are all null, which is what
// Aware() gives before the first Store.
tool::Published<Bindings>& Bound() {
  static auto* const published = new tool::Published<Bindings>(std::make_shared<const Bindings>());
  return *published;
}

// Assigns to before testing it, so a failed lookup leaves it null. Init passes fields of a
// Bindings that is not yet published, hence readers never meet that null.
cause::Error BindCodec(std::shared_ptr<const codec::Codec>& to, const std::string& name) {
  to = macro::Load<codec::Codec>().GetAs<codec::Codec>(name);
  if (!to) return cause::Errorf("No %s provider named %s exist ", macro::Inspect<codec::Codec>(), name);
  return {};
}

}  // namespace

std::shared_ptr<const Bindings> Aware() { return Bound().Load(); }

std::shared_ptr<macro::Att> RuntimeAware::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh.client.http.runtime";
  return att;
}

// Fills a fresh Bindings aside and publishes it as the last step: an early return on a missing
// provider leaves whatever Bound() held before in place.
cause::Error RuntimeAware::Init() const {
  auto bindings = std::make_shared<Bindings>();
  if (cause::Error err = BindCodec(bindings->JSON, "json")) return err;
  if (cause::Error err = BindCodec(bindings->XML, "xml")) return err;
  if (cause::Error err = BindCodec(bindings->YAML, "yaml")) return err;
  if (cause::Error err = BindCodec(bindings->TOML, "toml")) return err;
  bindings->EDEN = macro::Load<mpc::Eden>().GetAs<mpc::Eden>("mesh-spi");
  if (!bindings->EDEN)
    return cause::Errorf("No %s provider named %s exist ", macro::Inspect<mpc::Eden>(), "mesh-spi");
  const macro::ServiceLoader& loader = macro::Load<http::MimeAccess>();
  // The cast gives null when the default provider is absent or is no MimeAccess; both cases take
  // the fallback below instead of failing Init.
  bindings->MimeAccess = std::dynamic_pointer_cast<const http::MimeAccess>(loader.Default());
  if (!bindings->MimeAccess) {
    // A component of this kind stands in (it holds nothing).
    bindings->MimeAccess = std::make_shared<RuntimeAware>();
  }
  Bound().Store(std::move(bindings));
  return {};
}

cause::Result<std::string> RuntimeAware::Get(const macro::ContextPtr&, const std::string&) const {
  return {{}, cause::Errorable(cause::Compatible)};
}

cause::Error RuntimeAware::Set(const macro::ContextPtr&, const std::string&, const std::string&) const {
  return cause::Errorable(cause::Compatible);
}

}  // namespace mesh::http
