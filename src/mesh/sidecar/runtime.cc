// The runtime's start and stop.
#include "mesh/sidecar/runtime.h"

#include <mutex>
#include <utility>

#include "mesh/codec/codec.h"
#include "mesh/crypt/cryptor.h"
#include "mesh/didor/extension.h"
#include "mesh/didor/services.h"
#include "mesh/log/log.h"
#include "mesh/log/shutdown.h"
#include "mesh/macro/registry.h"
#include "mesh/sidecar/hook.h"
#include "mesh/tool/settings.h"

namespace mesh::sidecar {
namespace {

std::string NameOf(const std::shared_ptr<macro::SPI>& provider) { return provider->Att()->Name; }

// The provider of interface I under the first of names that has one, or the error naming the last.
template <class I>
cause::Error Bind(std::shared_ptr<const I>* out, std::initializer_list<std::string> names) {
  // Names are tried from left to right and the first hit wins. With "mesh-spi" and "mesh-nop", a
  // missing "mesh-spi" moves on to "mesh-nop", and the error names "mesh-nop" when both are
  // missing. The list must not be empty, since the error reads its last element.
  for (const std::string& name : names) {
    if ((*out = macro::Load<I>().template GetAs<I>(name))) return {};
  }
  return cause::Errorf("No %s provider named %s exist ", macro::Inspect<I>(), *(names.end() - 1));
}

class BoostRuntimeAware final : public didor::RuntimeAware, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "mesh.client.boost.runtime";
    return att;
  }

  // Nothing reads the bindings: binding them makes a missing collaborator fail the start.
  cause::Error Init() const override {
    std::shared_ptr<const didor::KMS> kms;
    std::shared_ptr<const codec::Codec> yaml, json;
    std::shared_ptr<const crypt::Cryptor> rsa2;
    std::shared_ptr<const didor::Singularity> singularity;
    std::shared_ptr<const didor::Dispatcher> dispatcher;
    if (cause::Error err = Bind(&kms, {"mesh-sys"})) return err;
    if (cause::Error err = Bind(&yaml, {"yaml"})) return err;
    if (cause::Error err = Bind(&json, {"json"})) return err;
    if (cause::Error err = Bind(&rsa2, {"RSA2"})) return err;
    if (cause::Error err = Bind(&singularity, {"mesh-spi", "mesh-nop"})) return err;
    if (cause::Error err = Bind(&dispatcher, {"mesh-spi"})) return err;
    return {};
  }
};

}  // namespace

// Owned jointly by the Mooter and its shutdown callback, so it lasts until both have let go.
// Reaching it through a pointer also lets the const Start and Stop change it.
struct Mooter::State {
  std::mutex mu;                               // serialises the stops; guards what follows
  std::shared_ptr<const mpc::Provider> http1;  // the HTTP provider, kept by Start
  std::shared_ptr<const mpc::Provider> http2;  // the gRPC provider, kept by Start
  bool registered = false;                     // the shutdown callback is registered

  // The mutex is held for the whole stop, so a second caller waits until the first is done with
  // the hooks and both providers instead of returning in the middle.
  cause::Error Stop(const macro::ContextPtr& ctx, const std::shared_ptr<didor::Runtime>& runtime) {
    std::lock_guard lock(mu);
    for (const auto& provider : macro::Load<didor::RuntimeHook>().List()) {
      auto hook = std::dynamic_pointer_cast<didor::RuntimeHook>(provider);
      if (!hook) continue;
      if (cause::Error err = didor::StopHook(hook, ctx, runtime)) {
        log::Fatal(ctx, "Hook %s exec, %s", NameOf(provider), err.Text());
      }
    }
    // The exchange empties the slot under the lock, so the next stop skips a provider already
    // taken. A failed close is logged, and the HTTP provider is still closed after it.
    if (auto grpc = std::exchange(http2, nullptr)) {
      if (cause::Error err = grpc->Close()) log::Error(ctx, "%s", err.Text());
    }
    if (auto http = std::exchange(http1, nullptr)) {
      if (cause::Error err = http->Close()) log::Error(ctx, "%s", err.Text());
    }
    return {};
  }
};

Mooter::Mooter() : state_(std::make_shared<State>()) {}

std::shared_ptr<macro::Att> Mooter::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mooter";
  return att;
}

cause::Error Mooter::Start(const macro::ContextPtr& ctx,
                           const std::shared_ptr<didor::Runtime>& runtime) const {
  {
    std::lock_guard lock(state_->mu);
    // The exchange yields the old value: false on the first Start, true on later ones such as
    // those from Refresh, which therefore add no second callback. The callback holds its own
    // copies of the state, context and runtime pointers, so they stay valid until it runs.
    if (!std::exchange(state_->registered, true)) {
      log::AddProcessShutdownHook([state = state_, ctx, runtime]() -> cause::Error {
        // An exit without an interrupt stops nothing here. The result can be dropped because Stop
        // logs its failures itself and returns success.
        if (log::Interrupted()) (void)state->Stop(ctx, runtime);
        return {};
      });
    }
  }
  // Every Init is done before the first hook starts: GatewayHook, for one, takes its scheduler
  // from the runtime-aware component filed with it.
  for (const auto& provider : macro::Load<didor::RuntimeAware>().List()) {
    auto aware = std::dynamic_pointer_cast<didor::RuntimeAware>(provider);
    if (!aware) continue;
    if (cause::Error err = aware->Init()) log::Fatal(ctx, "Aware %s exec, %s", NameOf(provider), err.Text());
  }
  for (const auto& provider : macro::Load<didor::RuntimeHook>().List()) {
    auto hook = std::dynamic_pointer_cast<didor::RuntimeHook>(provider);
    if (!hook) continue;
    if (cause::Error err = didor::StartHook(hook, ctx, runtime))
      log::Fatal(ctx, "Hook %s exec, %s", NameOf(provider), err.Text());
  }
  macro::ServiceLoader& providers = macro::Load<mpc::Provider>();
  // Both providers are looked up before either is submitted, so a missing one leaves no transport
  // serving.
  std::shared_ptr<const mpc::Provider> grpc = providers.GetAs<mpc::Provider>("grpc");
  if (!grpc) return cause::Errorf("No Provider named %s exist ", "grpc");
  std::shared_ptr<const mpc::Provider> http = providers.GetAs<mpc::Provider>("http");
  if (!http) return cause::Errorf("No Provider named %s exist ", "http");
  {
    // The slots are filled before the tasks are submitted, so a stop that comes once they serve
    // finds both to close.
    std::lock_guard lock(state_->mu);
    state_->http2 = grpc;
    state_->http1 = http;
  }
  // With the runtime port 7204 that Main sets, gRPC listens on 7204 and HTTP on 7205, on all local
  // interfaces.
  const int64_t port = tool::Runtime().Port;
  // Each provider serves until it is closed; one that cannot start leaves the rest running.
  const auto serve = [ctx](std::shared_ptr<const mpc::Provider> provider, int64_t port) {
    // The task owns copies of the context, provider and port, since it may run after Start has
    // returned and its locals are gone.
    return [ctx, provider = std::move(provider), port] {
      if (cause::Error err = provider->Start(ctx, cause::Sprintf("0.0.0.0:%d", port), nullptr)) {
        log::Error(ctx, "%s", err.Text());
      }
    };
  };
  runtime->Submit(serve(http, port + 1));
  runtime->Submit(serve(grpc, port));
  return {};
}

cause::Error Mooter::Stop(const macro::ContextPtr& ctx,
                          const std::shared_ptr<didor::Runtime>& runtime) const {
  return state_->Stop(ctx, runtime);
}

cause::Error Mooter::Refresh(const macro::ContextPtr& ctx,
                             const std::shared_ptr<didor::Runtime>& runtime) const {
  return Start(ctx, runtime);
}

void Mooter::Wait(const macro::ContextPtr& ctx, const std::shared_ptr<didor::Runtime>& runtime) const {
  log::AwaitInterrupt();
  if (cause::Error err = Stop(ctx, runtime)) log::Error(ctx, "%s", err.Text());
}

void RegisterDaemon() {
  // Filed ahead of the gateway's own component, because the order of registration is the order in
  // which Start calls Init.
  macro::Provide<didor::RuntimeAware>(std::make_shared<BoostRuntimeAware>());
  RegisterHook();
}

}  // namespace mesh::sidecar
