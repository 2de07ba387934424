// The node environment.
#include "mesh/system/network.h"

#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/macro/once.h"
#include "mesh/mpc/context.h"

namespace mesh::system {

// Finds out which node this is, trying the cheap sources before the remote one: the cached
// environment, the placeholder in isolate mode, an environment carried by the call context, then
// the bound Network provider. A fetch marks the context it passes on with a fresh placeholder, so
// a nested request made with that context ends there. Environ sits on top and keeps the first
// answer for the whole process.
std::shared_ptr<types::Environ> NewPlaceholder() {
  auto environ = std::make_shared<types::Environ>();
  environ->NodeId = "QV0000000000000";
  environ->InstId = "JG0000000000000000";
  return environ;
}

const std::shared_ptr<types::Environ>& Placeholder() {
  static const std::shared_ptr<types::Environ> placeholder = NewPlaceholder();
  return placeholder;
}

const didor::Key EnvironKey{"mesh.mpc.environ", [] { return macro::Any(); }};

namespace {

// The environment a context holds under EnvironKey; null when none.
std::shared_ptr<types::Environ> UnderFetch(didor::Context& call) {
  macro::Any held = call.GetAttribute(EnvironKey);
  // Both forms are accepted: a shared pointer is handed on, a plain value is copied. A held null
  // pointer counts as nothing held, and GetEnviron goes on to fetch.
  if (const auto* ref = std::as_const(held).As<std::shared_ptr<types::Environ>>()) return *ref;
  if (const auto* value = std::as_const(held).As<types::Environ>())
    return std::make_shared<types::Environ>(*value);
  return nullptr;
}

}  // namespace

didor::Outcome<std::shared_ptr<types::Environ>> SystemNetwork::GetEnviron(
    const macro::ContextPtr& ctx) const {
  if (std::shared_ptr<types::Environ> cached = environ_.load()) return {std::move(cached), {}};
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ctx, 1);
  // Tested before the bindings, so isolate mode works with no Network bound. The placeholder is
  // not put in environ_, so a later call in another mode still fetches.
  if (macro::Isolate.Enable() || macro::Isolate.EnableWith(call->GetRunMode())) return {Placeholder(), {}};
  if (std::shared_ptr<types::Environ> fetching = UnderFetch(*call)) return {std::move(fetching), {}};

  const std::shared_ptr<const Bindings> bindings = Aware();
  if (!bindings->Network) return {nullptr, internal::Unbound("Network")};
  call->SetAttribute(EnvironKey, macro::Any::Of(NewPlaceholder()));
  auto [environ, err] = bindings->Network->GetEnviron(call);
  // Erased before the error is looked at, so that both outcomes clear the marker.
  call->GetAttributes().erase(EnvironKey.Name);
  if (err) return {nullptr, cause::ErrorOf(std::move(err))};
  // A success without an environment is returned as null and not cached.
  if (environ) environ_.store(environ);
  return {std::move(environ), {}};
}

const std::shared_ptr<SystemNetwork>& Network() {
  static const std::shared_ptr<SystemNetwork> network = std::make_shared<SystemNetwork>();
  return network;
}

namespace {

macro::Once<std::shared_ptr<types::Environ>>& LazyEnviron() {
  static auto* environ =
      new macro::Once<std::shared_ptr<types::Environ>>([]() -> std::shared_ptr<types::Environ> {
        std::shared_ptr<didor::Context> ctx = mpc::Context();
        auto [value, err] = Network()->GetEnviron(ctx);
        if (err) {
          log::Error(ctx, "%s", err.Text());
          return nullptr;
        }
        return value;
      });
  return *environ;
}

}  // namespace

std::shared_ptr<types::Environ> Environ() { return LazyEnviron().Get(); }

void SetEnvironForTest(std::shared_ptr<types::Environ> environ) { LazyEnviron().Set(std::move(environ)); }

}  // namespace mesh::system
