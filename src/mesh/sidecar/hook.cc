// The sidecar's gateway hook.
#include "mesh/sidecar/hook.h"

#include <chrono>

#include "mesh/boost/loops.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/types/payload.h"

namespace mesh::sidecar {
namespace {

// The period of the registration check.
constexpr std::chrono::seconds kRegisterPeriod{30};

}  // namespace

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

// Both halves run under one hold of the mutex, which is why the Locked variants exist: std::mutex
// is not recursive, so calling Stop and Start from here would lock it twice. A failed stop returns
// before a new gateway is opened.
cause::Error GatewayHook::Refresh(const macro::ContextPtr& ctx,
                                  const std::shared_ptr<didor::Runtime>&) const {
  std::lock_guard lock(mu_);
  if (cause::Error err = StopLocked(ctx)) return err;
  return StartLocked(ctx);
}

cause::Error GatewayHook::StartLocked(const macro::ContextPtr& ctx) const {
  if (gateway_) return cause::Errorf("The gateway %s is already listening", "sidecar");
  auto gateway = std::make_unique<boost::Gateway>(boost::GatewayOptionsFromSettings(), boost::TunnelLoops());
  // A gateway that fails to start is destroyed with this local and gateway_ stays empty, so a
  // later Start may try again.
  if (cause::Error err = gateway->Start(ctx)) return err;
  // Kept before the scheduler is asked: an error further down returns with the gateway listening,
  // and StopLocked can still close it.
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
  // Moving the pointer out empties gateway_ whatever the gateway's Stop returns, so a second stop
  // succeeds at once and a new start is not refused as already listening.
  std::unique_ptr<boost::Gateway> gateway = std::move(gateway_);
  return gateway->Stop(ctx);
}

void RegisterHook() {
  macro::Provide<didor::RuntimeHook>(std::make_shared<GatewayHook>());
  macro::Provide<didor::RuntimeAware>(std::make_shared<SidecarRuntimeAware>());
}

}  // namespace mesh::sidecar
