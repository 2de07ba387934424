// Executions made from a URN alone, and their map-based inspector and envelopes.
//
// GenericExecution serves a generic call by URN and argument map; InspectExecution is the answer
// of the registry of executions for a service name that nobody in this process publishes. Their
// parameters and returns envelopes are maps (GenericParameters, GenericReturns) in place of
// generated records.
//
// Thread-safe: executions and inspectors are immutable once made; the generic envelopes are plain
// maps used by one task at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mesh/macro/any.h"
#include "mesh/macro/method.h"
#include "mesh/mpc/invocation.h"
#include "mesh/types/registration.h"
#include "mesh/types/urn.h"

namespace mesh::mpc {

// Values by name: the arguments of a generic call, the generic envelopes.
using ArgMap = std::map<std::string, macro::Any>;

// The Reference of a URN: its text, name, version, node and flag fields, the protocol and codec
// named by the flag's codes, time-out 10000 and 5 retries.
std::shared_ptr<types::Reference> ReferenceOf(const types::URN& urn);

// Parameters by name: "attachments" holds the call's attachments, every other entry is one
// argument under its name.
class GenericParameters final : public macro::Parameters {
 public:
  static constexpr std::string_view kTypeName = "mpc.GenericParameters";
  ArgMap Map;

  // The value under key; the absent value when none.
  macro::Any Get(const std::string& key) const;
  // Copies every entry in, replacing those of the same key.
  void PutAll(const ArgMap& map);

  // Every value but "attachments", in no fixed order.
  std::vector<macro::Any> GetArguments(const macro::ContextPtr& ctx) const override;
  // "attachments" as a text map: the held map itself, or one converted through JSON (logged and
  // null when that fails); null when there is none.
  AttachmentMap GetAttachments(const macro::ContextPtr& ctx) const override;
  std::shared_ptr<macro::Parameters> GetKind() const override;
  // Does nothing: generic arguments arrive by name.
  void SetArguments(const macro::ContextPtr& ctx, const std::vector<macro::Any>& args) override;
  void SetAttachments(const macro::ContextPtr& ctx, AttachmentMap attachments) override;
  // The map, for the codecs.
  macro::Any Value() override;
};

// Returns by name: "code", "message", "cause" and "content", "content1", "content2", ...
class GenericReturns final : public macro::Returns {
 public:
  static constexpr std::string_view kTypeName = "mpc.GenericReturns";
  ArgMap Map;

  // The value under "code" in its plain text form; empty when absent.
  std::string GetCode() const override;
  std::string GetMessage() const override;
  // The cause record under "cause", or one decoded through JSON; a failure to convert becomes a
  // cause record of that failure.
  std::shared_ptr<macro::Cause> GetCause(const macro::ContextPtr& ctx) const override;
  // Every value whose key contains "content", in no fixed order.
  std::vector<macro::Any> GetContent(const macro::ContextPtr& ctx) const override;
  void SetCause(const macro::ContextPtr& ctx, std::shared_ptr<macro::Cause> cause) override;
  void SetCode(std::string code) override;
  void SetContent(const macro::ContextPtr& ctx, const std::vector<macro::Any>& values) override;
  void SetMessage(std::string message) override;
  macro::Any Value() override;
};

// The inspector of a generic call: every name is Name; annotations and envelopes are made anew at
// each call.
class GenericInspector final : public macro::Inspector {
 public:
  GenericInspector(std::string name, ArgMap args) : Name(std::move(name)), Args(std::move(args)) {}
  const std::string Name;
  const ArgMap Args;

  // Does nothing.
  cause::Result<macro::Any> Call(const macro::ContextPtr& ctx, const macro::Any& proxy,
                                 const macro::Inspector& method,
                                 const std::vector<macro::Any>& args) const override;
  std::vector<std::shared_ptr<macro::Binding>> GetBinding() const override;
  dsa::AnyKey GetDeclaredKind() const override;
  std::shared_ptr<macro::Parameters> GetIntype() const override;
  std::shared_ptr<macro::MPI> GetMPI() const override;
  std::shared_ptr<macro::MPS> GetMPS() const override;
  std::string GetName() const override { return Name; }
  std::shared_ptr<macro::Returns> GetRetype() const override;
  std::shared_ptr<macro::SPI> GetSPI() const override;
  std::string GetTName() const override { return Name; }
  std::shared_ptr<macro::Parameters> NewInbound() const override;
  std::shared_ptr<macro::Returns> NewOutbound() const override;
  std::string Signature() const override { return Name; }
  std::string String() const override { return Name; }
};

// The execution of a generic call. An execution that was never initialised (the default of the
// attribute "mesh.generic.execution") has no schema and no inspector.
class GenericExecution final : public Execution {
 public:
  static constexpr std::string_view kTypeName = "mpc.GenericExecution";
  GenericExecution() = default;
  // An execution for urn with the argument map: the Reference of the URN as its schema and a
  // GenericInspector named by the URN's text.
  GenericExecution(const types::URN& urn, ArgMap args);

  bool Initialised() const { return inspector_ != nullptr; }
  const ArgMap& Args() const { return args_; }

  std::shared_ptr<const macro::Inspector> Inspect() const override { return inspector_; }
  // A provider chain around a new service handler for the inspector, built at each call.
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invocation& invocation) const override;
  std::shared_ptr<const Generic> Schema() const override { return reference_; }

 private:
  ArgMap args_;
  std::shared_ptr<const GenericInspector> inspector_;
  std::shared_ptr<const ReferenceSchema> reference_;
};

// The execution of a service name that nobody in this process publishes: its own inspector, named
// by the URN's name everywhere.
class InspectExecution final : public Execution,
                               public macro::Inspector,
                               public std::enable_shared_from_this<InspectExecution> {
 public:
  explicit InspectExecution(types::URN urn) : URN(std::move(urn)) {}
  const types::URN URN;

  // Itself.
  std::shared_ptr<const macro::Inspector> Inspect() const override;
  // A provider chain around a new service handler whose inspector is this execution, built at
  // each call.
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invocation& invocation) const override;
  // The Reference of the URN, made at each call.
  std::shared_ptr<const Generic> Schema() const override;

  cause::Result<macro::Any> Call(const macro::ContextPtr& ctx, const macro::Any& proxy,
                                 const macro::Inspector& method,
                                 const std::vector<macro::Any>& args) const override;
  std::vector<std::shared_ptr<macro::Binding>> GetBinding() const override;
  dsa::AnyKey GetDeclaredKind() const override;
  std::shared_ptr<macro::Parameters> GetIntype() const override;
  std::shared_ptr<macro::MPI> GetMPI() const override;
  std::shared_ptr<macro::MPS> GetMPS() const override;
  std::string GetName() const override { return URN.Name; }
  std::shared_ptr<macro::Returns> GetRetype() const override;
  std::shared_ptr<macro::SPI> GetSPI() const override;
  std::string GetTName() const override { return URN.Name; }
  std::shared_ptr<macro::Parameters> NewInbound() const override;
  std::shared_ptr<macro::Returns> NewOutbound() const override;
  std::string Signature() const override { return URN.Name; }
  std::string String() const override { return URN.Name; }
};

}  // namespace mesh::mpc
