// The service handler, which ends every provider chain, and the generic handler, which makes an
// outgoing call from a URN text and a map of named arguments.
//
// The service handler finds the Invoker registered under the called service's name (the
// operation's reference name, else its published-service name, else a binding's topic and code,
// else the first registered name that is a prefix of the URN's name) and hands it the call.
//
// Thread-safe: the service handler is stateless; one generic handler serves every caller, and a
// generic call writes into the call context it is given, so one call context serves one generic
// call at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mesh/macro/method.h"
#include "mesh/mpc/generic.h"
#include "mesh/mpc/invocation.h"
#include "mesh/mpc/reference.h"
#include "mesh/types/urn.h"

namespace mesh::mpc {

// "No service named %s" (E0000000617) with the URN's name, else the URN text of the call context.
cause::Error NoService(const macro::ContextPtr& ctx, const types::URN* urn);

class ServiceHandler final : public Invoker {
 public:
  // name: the service name of every call that the handler takes, when one is (a published
  // service's handler), else empty.
  explicit ServiceHandler(std::shared_ptr<const macro::Inspector> inspector, std::string name = {})
      : inspector_(std::move(inspector)), name_(std::move(name)) {}
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invocation& invocation) const override;
  // Whether the Invoker that the handler finds for its own description (by its reference,
  // service or binding annotation, else by its service name) never blocks; false when it finds
  // none.
  bool NeverBlocks() const override;

 private:
  const std::shared_ptr<const macro::Inspector> inspector_;
  const std::string name_;
};

// A provider chain around a new service handler for inspector (and the service name of its
// calls, when one is).
std::shared_ptr<const Invoker> ProviderChain(std::shared_ptr<const macro::Inspector> inspector,
                                             std::string name = {});

class GenericHandler final : public ReferenceHandler {
 public:
  GenericHandler() : ReferenceHandler(nullptr) {}

  // Calls the service of urn with one argument per entry and gives the reply's content values.
  // An entry "attachments" is sent as the attachments: a copy of it as a text map (converted
  // through JSON when it is another value, empty when that fails), into which the consumer chain
  // writes the call metadata; the caller's own map is not written. The execution, the target URN
  // and the address of the call stay in the call context of ctx.
  cause::Result<std::vector<macro::Any>> Invoke00(const macro::ContextPtr& ctx, const std::string& urn,
                                                  const ArgMap& arguments) const;
  // The execution of the generic call in flight (attribute "mesh.generic.execution").
  cause::Result<std::shared_ptr<Execution>> ReferExecution(const macro::ContextPtr& ctx,
                                                           const macro::Inspector& inspector) const override;
};

}  // namespace mesh::mpc
