// The sidecar's gateway hook and runtime-aware component.
#include "mesh/sidecar/hook.h"

#include <atomic>
#include <chrono>

#include "mesh/boost/loops.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/types/payload.h"

namespace mesh::sidecar {
namespace {

// The period of the registration check.
constexpr std::chrono::seconds kRegisterPeriod{30};

std::atomic<std::shared_ptr<const RuntimeBindings>>& Bound() {
  static auto* bound =
      new std::atomic<std::shared_ptr<const RuntimeBindings>>(std::make_shared<const RuntimeBindings>());
  return *bound;
}

class SidecarRuntimeAware final : public didor::RuntimeAware, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "mesh.sidecar.runtime";
    return att;
  }

  cause::Error Init() const override {
    auto bindings = std::make_shared<RuntimeBindings>();
    bindings->Scheduler = macro::Load<didor::Scheduler>().GetAs<didor::Scheduler>("mesh-sys");
    if (!bindings->Scheduler) {
      return cause::Errorf("No %s provider named %s exist ", macro::Inspect<didor::Scheduler>(), "mesh-sys");
    }
    bindings->Registry = macro::Load<didor::Registry>().GetAs<didor::Registry>("mesh-mpi");
    if (!bindings->Registry) {
      return cause::Errorf("No %s provider named %s exist ", macro::Inspect<didor::Registry>(), "mesh-mpi");
    }
    Bound().store(std::move(bindings));
    return {};
  }
};

}  // namespace

std::shared_ptr<const RuntimeBindings> Aware() { return Bound().load(); }

std::shared_ptr<macro::Att> GatewayHook::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "sidecar";
  return att;
}

cause::Error GatewayHook::Start(const macro::ContextPtr& ctx, const std::shared_ptr<didor::Runtime>&) const {
  std::lock_guard lock(mu_);
  return StartLocked(ctx);
}

cause::Error GatewayHook::Stop(const macro::ContextPtr& ctx, const std::shared_ptr<didor::Runtime>&) const {
  std::lock_guard lock(mu_);
  return StopLocked(ctx);
}

cause::Error GatewayHook::Refresh(const macro::ContextPtr& ctx,
                                  const std::shared_ptr<didor::Runtime>&) const {
  std::lock_guard lock(mu_);
  if (cause::Error err = StopLocked(ctx)) return err;
  return StartLocked(ctx);
}

cause::Error GatewayHook::StartLocked(const macro::ContextPtr& ctx) const {
  if (gateway_) return cause::Errorf("The gateway %s is already listening", "sidecar");
  auto gateway = std::make_unique<boost::Gateway>(boost::GatewayOptionsFromSettings(), boost::TunnelLoops());
  if (cause::Error err = gateway->Start(ctx)) return err;
  gateway_ = std::move(gateway);
  std::shared_ptr<const RuntimeBindings> aware = Aware();
  if (!aware->Scheduler) {
    return cause::Errorf("No %s provider named %s exist ", macro::Inspect<didor::Scheduler>(), "mesh-sys");
  }
  auto topic = std::make_shared<types::Topic>();
  topic->With(macro::TCPRegisterEvent());
  cause::Result<std::string> job = aware->Scheduler->Period(ctx, kRegisterPeriod, topic);
  log::Info(ctx, "Health stats with %s", job.value);
  return job.err;
}

cause::Error GatewayHook::StopLocked(const macro::ContextPtr& ctx) const {
  if (!gateway_) return {};
  std::unique_ptr<boost::Gateway> gateway = std::move(gateway_);
  return gateway->Stop(ctx);
}

void RegisterHook() {
  macro::Provide<didor::RuntimeHook>(std::make_shared<GatewayHook>());
  macro::Provide<didor::RuntimeAware>(std::make_shared<SidecarRuntimeAware>());
}

}  // namespace mesh::sidecar
