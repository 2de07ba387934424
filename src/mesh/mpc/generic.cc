// Executions made from a URN alone, their inspector and their map-based envelopes.
#include "mesh/mpc/generic.h"

#include <utility>

#include "mesh/cause/log_text.h"
#include "mesh/codec/codec.h"
#include "mesh/log/log.h"
#include "mesh/macro/map_any.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/flags.h"
#include "mesh/mpc/service.h"

namespace mesh::mpc {
namespace {

using TextMap = std::map<std::string, std::string>;

// The one key that GetArguments leaves out and that GetAttachments and SetAttachments share; the
// three must agree on it, or attachments would turn up as an argument.
constexpr std::string_view kAttachments = "attachments";

// The registered "json" codec, or null.
std::shared_ptr<codec::Codec> JSON() { return macro::Load<codec::Codec>().GetAs<codec::Codec>("json"); }

// Re-reads value as a T through the JSON codec: encode, then decode into a new T.
template <class T>
cause::Result<std::shared_ptr<T>> Convert(const codec::Codec& json, const macro::Any& value) {
  // The JSON text is the only link between the two types, so value may be of a different shape,
  // such as a generic map read as a record, as long as its JSON fits T.
  auto [buffer, err] = json.Encode(value);
  if (err) return {nullptr, err};
  auto out = std::make_shared<T>();
  auto decoded = json.Decode(buffer, macro::Any::Ref(out.get()));
  if (decoded.err) return {nullptr, decoded.err};
  return {std::move(out), {}};
}

// The value held by the entry under key; an entry that holds the absent value or a null reference
// counts as none.
const macro::Any* Find(const ArgMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return nullptr;
  const macro::Any& value = it->second;
  // Absent values must leave here, before the type is dereferenced below.
  if (codec::IsAbsent(value)) return nullptr;
  const macro::Type* type = value.type();
  if (type->kind == macro::Kind::kNullable && !type->has(value.Ptr())) return nullptr;
  return &value;
}

// A T held by value, either as a reference to one or as one itself; shares the held object.
template <class T>
std::shared_ptr<T> Held(const macro::Any& value) {
  // Two storage forms are accepted. A stored shared_ptr is returned as it is; a T stored directly
  // gets a shared_ptr that points at the T but shares ownership with the value's storage. Either
  // way no T is copied, so a change made through the result shows in the map entry.
  if (const auto* ref = value.As<std::shared_ptr<T>>()) return *ref;
  if (value.As<T>() != nullptr)
    return std::shared_ptr<T>(value.Shared(), static_cast<T*>(value.MutablePtr()));
  return nullptr;
}

// The inspector operations shared by GenericInspector and InspectExecution: every name is name.
std::vector<std::shared_ptr<macro::Binding>> BindingOf(const std::string& name) {
  auto btt = std::make_shared<macro::Btt>();
  btt->Topic = name;
  return {std::make_shared<macro::BindingAnnotation>(std::move(btt))};
}
std::shared_ptr<macro::MPI> MPIOf(const std::string& name) {
  auto rtt = std::make_shared<macro::Rtt>();
  rtt->Name = name;
  return std::make_shared<macro::MPIAnnotation>(std::move(rtt));
}
std::shared_ptr<macro::MPS> MPSOf(const std::string& name) {
  auto stt = std::make_shared<macro::Stt>();
  stt->Name = name;
  return std::make_shared<macro::MPSAnnotation>(std::move(stt));
}
std::shared_ptr<macro::SPI> SPIOf(const std::string& name) {
  auto att = std::make_shared<macro::Att>();
  att->Name = name;
  return std::make_shared<macro::SPIAnnotation>(std::move(att));
}
// The sentinel of the any-value type.
dsa::AnyKey AnyKind() { return dsa::AnyKey::Of<macro::Any>(nullptr); }

}  // namespace

// Copies the flag fields as they stand, except for protocol and codec, which go from code to name:
// Proto "02" becomes "mqtt", while Codec "02" becomes "xml". An unknown code doesn't fail but
// takes the lookup's default, grpc or json.
std::shared_ptr<types::Reference> ReferenceOf(const types::URN& urn) {
  auto reference = std::make_shared<types::Reference>();
  reference->URN = urn.String();
  reference->Name = urn.Name;
  reference->Version = urn.Flag.Version;
  reference->Proto = std::string(MeshFlag.OfProto(urn.Flag.Proto).Name());
  reference->Codec = std::string(MeshFlag.OfCodec(urn.Flag.Codec).Name());
  reference->Flags = 0;
  reference->Timeout = 10000;
  reference->Retries = 5;
  reference->Node = urn.NodeId;
  reference->Zone = urn.Flag.Zone;
  reference->Cluster = urn.Flag.Cluster;
  reference->Group = urn.Flag.Group;
  reference->Address = urn.Flag.Address;
  return reference;
}

// ---- GenericParameters ------------------------------------------------------------------------

macro::Any GenericParameters::Get(const std::string& key) const {
  auto it = Map.find(key);
  return it == Map.end() ? macro::Any() : it->second;
}

void GenericParameters::PutAll(const ArgMap& map) {
  for (const auto& [k, v] : map) Map[k] = v;
}

// Values come in the key order of the map, not in the order of a declared parameter list: entries
// b=1, a=2 and attachments give 2, 1. Code that needs a certain argument should use Get with its
// name.
std::vector<macro::Any> GenericParameters::GetArguments(const macro::ContextPtr&) const {
  std::vector<macro::Any> args;
  args.reserve(Map.size());
  for (const auto& [k, v] : Map) {
    if (k != kAttachments) args.push_back(v);
  }
  return args;
}

AttachmentMap GenericParameters::GetAttachments(const macro::ContextPtr& ctx) const {
  const macro::Any* value = Find(Map, kAttachments);
  if (value == nullptr) return nullptr;
  // The held map is handed out itself, so a caller's edits reach the envelope. A map converted
  // below is a new object that isn't stored back: edits to it stay outside the envelope, and the
  // next call converts again.
  if (AttachmentMap held = Held<TextMap>(*value)) return held;
  std::shared_ptr<codec::Codec> json = JSON();
  if (!json) {
    log::Error(ctx, "Parse attachments without codec named json exist");
    return nullptr;
  }
  auto [converted, err] = Convert<TextMap>(*json, *value);
  if (err) {
    // The failure ends in the log. The caller gets the same null as for a call without attachments
    // and can't tell the two apart.
    log::Error(ctx, "%s", cause::LogText(err.Text()));
    return nullptr;
  }
  return converted;
}

std::shared_ptr<macro::Parameters> GenericParameters::GetKind() const {
  return std::make_shared<GenericParameters>();
}

void GenericParameters::SetArguments(const macro::ContextPtr&, const std::vector<macro::Any>&) {}

// Stores the shared pointer, not a copy of the map, which lets GetAttachments return it without
// the JSON codec. A null pointer reads back as no attachments, since Find counts a null reference
// as none.
void GenericParameters::SetAttachments(const macro::ContextPtr&, AttachmentMap attachments) {
  Map[std::string(kAttachments)] = macro::Any::Of(std::move(attachments));
}

// A reference to Map rather than a copy: a codec that decodes into it fills this envelope
// directly, and the envelope must outlive the returned value.
macro::Any GenericParameters::Value() { return macro::Any::Ref(&Map); }

// ---- GenericReturns ---------------------------------------------------------------------------

namespace {
// The default text form of the value under key; empty when there is none.
std::string TextOf(const ArgMap& map, std::string_view key) {
  // Formatting instead of a cast to string lets a code or message that arrived as another type,
  // such as a number, still be read as text.
  const macro::Any* value = Find(map, key);
  if (value == nullptr) return {};
  std::string out;
  macro::FormatValue(out, *value);
  return out;
}
}  // namespace

std::string GenericReturns::GetCode() const { return TextOf(Map, "code"); }

std::string GenericReturns::GetMessage() const { return TextOf(Map, "message"); }

// Null means that there is no cause. Unlike GetAttachments, a missing codec or a failed conversion
// isn't reduced to null but returned as a cause of its own, so a call that carried a cause doesn't
// look like one without.
std::shared_ptr<macro::Cause> GenericReturns::GetCause(const macro::ContextPtr&) const {
  const macro::Any* value = Find(Map, "cause");
  if (value == nullptr) return nullptr;
  if (auto held = Held<macro::Cause>(*value)) return held;
  std::shared_ptr<codec::Codec> json = JSON();
  if (!json) return macro::Errors(cause::Errorf("No codec named %s exist ", "json"));
  auto [converted, err] = Convert<macro::Cause>(*json, *value);
  if (err) return macro::Errors(err);
  return converted;
}

std::vector<macro::Any> GenericReturns::GetContent(const macro::ContextPtr&) const {
  std::vector<macro::Any> values;
  for (const auto& [k, v] : Map) {
    // A substring test, so it takes "content" and the numbered keys of SetContent, but also any
    // other key with that text in it, such as "contents". Return names should be chosen with this
    // in mind.
    if (k.find("content") != std::string::npos) values.push_back(v);
  }
  return values;
}

void GenericReturns::SetCause(const macro::ContextPtr&, std::shared_ptr<macro::Cause> cause) {
  Map["cause"] = macro::Any::Of(std::move(cause));
}

void GenericReturns::SetCode(std::string code) { Map["code"] = macro::Any::Of(std::move(code)); }

void GenericReturns::SetContent(const macro::ContextPtr&, const std::vector<macro::Any>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // The first value has no number: three values go to "content", "content1" and "content2".
    // Entries beyond the given count are left as they were.
    Map[i == 0 ? std::string("content") : "content" + std::to_string(i)] = values[i];
  }
}

void GenericReturns::SetMessage(std::string message) { Map["message"] = macro::Any::Of(std::move(message)); }

macro::Any GenericReturns::Value() { return macro::Any::Ref(&Map); }

// ---- GenericInspector -------------------------------------------------------------------------

cause::Result<macro::Any> GenericInspector::Call(const macro::ContextPtr&, const macro::Any&,
                                                 const macro::Inspector&,
                                                 const std::vector<macro::Any>&) const {
  // An empty result, with neither value nor error, so the caller sees a success without content.
  return {};
}
std::vector<std::shared_ptr<macro::Binding>> GenericInspector::GetBinding() const { return BindingOf(Name); }
dsa::AnyKey GenericInspector::GetDeclaredKind() const { return AnyKind(); }
// Inbound fills the envelope it gets from here with the arguments of one call. It has to be new
// each time, because one shared by several calls would mix their arguments.
std::shared_ptr<macro::Parameters> GenericInspector::GetIntype() const {
  return std::make_shared<GenericParameters>();
}
std::shared_ptr<macro::MPI> GenericInspector::GetMPI() const { return MPIOf(Name); }
std::shared_ptr<macro::MPS> GenericInspector::GetMPS() const { return MPSOf(Name); }
std::shared_ptr<macro::Returns> GenericInspector::GetRetype() const {
  return std::make_shared<GenericReturns>();
}
std::shared_ptr<macro::SPI> GenericInspector::GetSPI() const { return SPIOf(Name); }
std::shared_ptr<macro::Parameters> GenericInspector::NewInbound() const {
  return std::make_shared<GenericParameters>();
}
std::shared_ptr<macro::Returns> GenericInspector::NewOutbound() const {
  return std::make_shared<GenericReturns>();
}

// ---- GenericExecution -------------------------------------------------------------------------

GenericExecution::GenericExecution(const types::URN& urn, ArgMap args)
    : args_(std::move(args)), reference_(std::make_shared<ReferenceSchema>(ReferenceOf(urn))) {
  // Made in the body because it reads reference_, which is declared after inspector_ and therefore
  // initialised later; in the initialiser list it would be read too early. It copies args_, not
  // the parameter args, which has been moved from by now.
  inspector_ = std::make_shared<GenericInspector>(reference_->GetURN(), args_);
}

cause::Result<macro::Any> GenericExecution::Invoke(const macro::ContextPtr& ctx,
                                                   const Invocation& invocation) const {
  return ProviderChain(inspector_)->Invoke(ctx, invocation);
}

// ---- InspectExecution -------------------------------------------------------------------------

std::shared_ptr<const macro::Inspector> InspectExecution::Inspect() const { return shared_from_this(); }

cause::Result<macro::Any> InspectExecution::Invoke(const macro::ContextPtr& ctx,
                                                   const Invocation& invocation) const {
  // shared_from_this needs an InspectExecution already owned by a shared_ptr; on one made on the
  // stack it throws std::bad_weak_ptr. The same holds for Inspect.
  return ProviderChain(shared_from_this())->Invoke(ctx, invocation);
}

// Two calls give two separate objects, so a change to one Reference isn't seen through the next.
// GenericExecution, in contrast, keeps a single schema for its lifetime.
std::shared_ptr<const Generic> InspectExecution::Schema() const {
  return std::make_shared<ReferenceSchema>(ReferenceOf(URN));
}

cause::Result<macro::Any> InspectExecution::Call(const macro::ContextPtr&, const macro::Any&,
                                                 const macro::Inspector&,
                                                 const std::vector<macro::Any>&) const {
  return {};
}
// The annotations here carry only the name part of the URN, whereas those of a GenericInspector
// made by GenericExecution carry the URN's whole text.
std::vector<std::shared_ptr<macro::Binding>> InspectExecution::GetBinding() const {
  return BindingOf(URN.Name);
}
dsa::AnyKey InspectExecution::GetDeclaredKind() const { return AnyKind(); }
std::shared_ptr<macro::Parameters> InspectExecution::GetIntype() const {
  return std::make_shared<GenericParameters>();
}
std::shared_ptr<macro::MPI> InspectExecution::GetMPI() const { return MPIOf(URN.Name); }
std::shared_ptr<macro::MPS> InspectExecution::GetMPS() const { return MPSOf(URN.Name); }
std::shared_ptr<macro::Returns> InspectExecution::GetRetype() const {
  return std::make_shared<GenericReturns>();
}
std::shared_ptr<macro::SPI> InspectExecution::GetSPI() const { return SPIOf(URN.Name); }
std::shared_ptr<macro::Parameters> InspectExecution::NewInbound() const {
  return std::make_shared<GenericParameters>();
}
std::shared_ptr<macro::Returns> InspectExecution::NewOutbound() const {
  return std::make_shared<GenericReturns>();
}

}  // namespace mesh::mpc
