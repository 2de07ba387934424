// A sidecar whose registry holds stand-ins: the real entry point, daemon and runtime starter
// with a runtime hook and two transport providers that only note what they are asked to do. The
// hook, like the local system hook, also registers a shutdown callback that stops every hook, so
// that an interrupt stops the hooks from two tasks at once.
//
// Settings of the stand-ins: DAEMON_HOST_NO_HTTP=1 files no "http" provider;
// DAEMON_HOST_GATEWAY=1 files the real gateway hook "sidecar" and its runtime-aware component,
// with a scheduler "mesh-sys" and a registry "mesh-mpi" that do nothing.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../mpc/fakes.h"
#include "mesh/didor/runtime.h"
#include "mesh/log/log.h"
#include "mesh/log/shutdown.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/reference.h"
#include "mesh/sidecar/entry.h"
#include "mesh/sidecar/hook.h"
#include "mesh/sidecar/runtime.h"
#include "mesh/tool/settings.h"

namespace {

using namespace mesh;

class NotingHook final : public didor::RuntimeHook, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "noting";
    return att;
  }
  cause::Error Start(const macro::ContextPtr& ctx,
                     const std::shared_ptr<didor::Runtime>& runtime) const override {
    log::Info(ctx, "hook started, runtime %s", tool::Runtime().String());
    std::fputs("written to standard error\n", stderr);
    std::fflush(stderr);
    log::AddProcessShutdownHook([ctx, runtime] {
      for (const auto& hook : macro::Load<didor::RuntimeHook>().List()) {
        if (auto h = std::dynamic_pointer_cast<didor::RuntimeHook>(hook))
          (void)didor::StopHook(h, ctx, runtime);
      }
      return cause::Error();
    });
    return {};
  }
  cause::Error Stop(const macro::ContextPtr& ctx, const std::shared_ptr<didor::Runtime>&) const override {
    log::Info(ctx, "hook stopped");
    return {};
  }
  cause::Error Refresh(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>&) const override {
    return {};
  }
};

class NotingProvider final : public mpc::Provider {
 public:
  explicit NotingProvider(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    return att;
  }
  cause::Error Start(const macro::ContextPtr& ctx, const std::string& address,
                     const std::shared_ptr<const mpc::ServerTLS>&) const override {
    log::Info(ctx, "%s serving on %s", name_, address);
    return {};
  }
  cause::Error Close() const override {
    log::Info(nullptr, "%s closed", name_);
    return {};
  }

 private:
  const std::string name_;
};

}  // namespace

int main() {
  macro::Provide<didor::RuntimeHook>(std::make_shared<NotingHook>());
  macro::Provide<mpc::Provider>(std::make_shared<NotingProvider>("grpc"));
  const char* no_http = std::getenv("DAEMON_HOST_NO_HTTP");
  if (no_http == nullptr || std::string(no_http) != "1") {
    macro::Provide<mpc::Provider>(std::make_shared<NotingProvider>("http"));
  }
  const char* gateway = std::getenv("DAEMON_HOST_GATEWAY");
  if (gateway != nullptr && std::string(gateway) == "1") {
    macro::Provide<didor::Scheduler>(std::make_shared<mpc::testing::FakeScheduler>());
    macro::Provide<didor::Registry>(
        std::make_shared<mpc::testing::Unimplemented<didor::Registry>>("mesh-mpi"));
    sidecar::RegisterHook();
  }
  auto mooter = std::make_shared<sidecar::Mooter>();
  sidecar::Main(mooter, mooter);
}
