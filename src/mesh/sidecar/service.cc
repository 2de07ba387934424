// The sidecar's mesh service and its self-registration.
#include "mesh/sidecar/service.h"

#include "mesh/boost/gateway.h"
#include "mesh/boost/pipe.h"
#include "mesh/cause/log_text.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/aware.h"
#include "mesh/mpc/context.h"
#include "mesh/sidecar/aware.h"
#include "mesh/tool/settings.h"

namespace mesh::sidecar {
namespace {

std::shared_ptr<macro::Att> NamedAtt(std::string_view name) {
  auto att = std::make_shared<macro::Att>();
  att->Name = std::string(name);
  return att;
}

// This node's environment from the "mesh-sys" Network (the placeholder identity in the isolate
// run mode).
cause::Result<std::shared_ptr<types::Environ>> Environ(const macro::ContextPtr& ctx) {
  // No provider, a failed lookup and a null environment all become errors. A result without an
  // error therefore holds a non-null value, and callers dereference it after checking err alone.
  auto network = macro::Load<didor::Network>().GetAs<didor::Network>("mesh-sys");
  if (!network) return {nullptr, cause::NoImplement("Network")};
  auto env = network->GetEnviron(ctx);
  if (env.err) return {nullptr, env.err};
  if (!env.value) return {nullptr, cause::Errorf("%s", "No environ of this node")};
  return {env.value, {}};
}

}  // namespace

boost::Selectors& Institutions() {
  // Built once by the first caller, while concurrent callers wait for the initialisation. The
  // table is never deleted, so a task still running at process exit cannot find it destroyed.
  static boost::Selectors* const table = [] {
    boost::OutboundOptions options = boost::OutboundOptionsFromSettings();
    // A callback rather than a value: the node's identity is looked up when the table asks for it,
    // so building the table does not depend on the network provider.
    options.node_id = [](const macro::ContextPtr& ctx) -> cause::Result<std::string> {
      auto env = Environ(ctx);
      if (env.err) return {"", env.err};
      return {env.value->NodeId, {}};
    };
    return new boost::Selectors(std::move(options));
  }();
  return *table;
}

std::shared_ptr<types::Registration> TunnelRegistration(const macro::ContextPtr& ctx) {
  // Every service below carries this one address, the gateway's, and not its own target: a runtime
  // host "node1" with gateway port 7300 gives "node1:7300" for each entry.
  const std::string address = cause::Sprintf("%s:%s", tool::Runtime().Host, boost::kGatewayPort);
  // An error is not returned from here; the services are then built without Node and Inst.
  // emitRegister checks the environment before it calls this.
  auto env = Environ(ctx);
  auto metadata = std::make_shared<types::Metadata>();
  metadata->References.emplace();
  // Makes the list present though empty: the loop appends through it, and with no TCP entries the
  // registration still carries an empty list.
  metadata->Services.emplace();
  for (const auto& [name, target] : tool::TCP()) {
    auto service = std::make_shared<types::Service>();
    service->Name = name;
    if (env.value) {
      service->Node = env.value->NodeId;
      service->Inst = env.value->InstId;
    }
    service->Sets = tool::Name();
    service->Address = address;
    service->Kind = "TCPService";
    service->Lang = std::string(mpc::Lang);
    service->Attrs.emplace();
    metadata->Services->push_back(std::move(service));
  }
  auto registration = std::make_shared<types::Registration>();
  registration->InstanceId = tool::InstanceId();
  registration->Name = tool::Name();
  registration->Kind = "transport";
  registration->Address = address;
  registration->Content = macro::Any::Of(metadata);
  registration->Timestamp = boost::UnixMillis();
  registration->Attachments.emplace();
  return registration;
}

cause::Error emitRegister(const macro::ContextPtr& ctx, Action action) {
  auto call = ctx ? mpc::ContextWithMode(ctx, 1) : mpc::Context();
  call->SetAttribute(mpc::IsolateIgnoreKey, macro::Any::Of(true));
  // The services need this node's identity: without it nothing is sent.
  if (auto env = Environ(call); env.err) return cause::ErrorOf(env.err);
  std::shared_ptr<const didor::Registry> registry = Aware()->Registry;
  if (!registry) return cause::NoImplement("Registry");
  auto registration = TunnelRegistration(call);
  // Both actions send a registration built the same way, so what is withdrawn has the same
  // instance, name, kind and address as what was registered, as long as the settings are
  // unchanged.
  cause::Error err = action == Action::kRegister ? registry->Register(call, registration)
                                                 : registry->Unregister(call, registration);
  return cause::ErrorOf(err);
}

std::shared_ptr<macro::Att> MeshSidecar::Att() const { return NamedAtt("mesh-sys"); }

cause::Result<types::StringMap> MeshSidecar::Allocate(const macro::ContextPtr& ctx,
                                                      const std::string& inst_id) const {
  if (!boost::ValidInstId(inst_id)) {
    return {std::nullopt,
            cause::ValidateErrorf("Institution id %s is not a label of 1 to 63 letters, digits or '-'",
                                  cause::LogText(inst_id))};
  }
  // A new institution past the bound is refused before anything is sent or set.
  if (auto full = Table().Admits(ctx, inst_id)) return {std::nullopt, full};
  // Set before the registration is sent and left set if that or the allocation fails, so the
  // periodic event handled by Listen goes on registering.
  Table().active.store(true);
  if (auto err = emitRegister(ctx, Action::kRegister)) return {std::nullopt, err};
  auto addresses = Table().Allocate(ctx, inst_id);
  if (addresses.err) return {std::nullopt, addresses.err};
  return {std::move(addresses.value), {}};
}

cause::Error MeshSidecar::Finalize(const macro::ContextPtr& ctx, const std::string& inst_id) const {
  // Cleared before the withdrawal, so that a periodic event arriving in between does not register
  // the services again, unless FixedSidecar is enabled. If the withdrawal fails, the table's own
  // Finalize is not reached.
  Table().active.store(false);
  if (auto err = emitRegister(ctx, Action::kUnregister)) return err;
  return Table().Finalize(ctx, inst_id);
}

std::shared_ptr<macro::Att> TcpRegister::Att() const { return NamedAtt("sidecar"); }

// This is the event that GatewayHook schedules every 30 seconds, which is how the registration
// gets renewed through Listen.
didor::Btts TcpRegister::Btt() const { return {std::make_shared<macro::Btt>(macro::TCPRegisterEvent())}; }

cause::Error TcpRegister::Listen(const macro::ContextPtr& ctx, const std::shared_ptr<types::Event>&) const {
  boost::Selectors& table = table_ != nullptr ? *table_ : Institutions();
  // Either condition is enough to register: an Allocate that has set the flag, or FixedSidecar
  // being enabled. With neither, the event is logged and counts as handled, not as a failure.
  if (!table.active.load() && !macro::FixedSidecar.Enable()) {
    log::Warn(ctx, "%s", "Sidecar register is inactive.");
    return {};
  }
  return emitRegister(ctx, Action::kRegister);
}

}  // namespace mesh::sidecar
