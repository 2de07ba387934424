// The dispatcher.
#include "mesh/system/dispatcher.h"

#include "mesh/codec/codec.h"
#include "mesh/macro/registry.h"

namespace mesh::system {
namespace {

// Moves the handler's reply into an outcome. A failure leaves the value unset, while a reply
// without content is a set but empty list.
didor::Outcome<types::AnyList> Listed(cause::Result<std::vector<macro::Any>> reply) {
  if (reply.err) return {std::nullopt, std::move(reply.err)};
  return {std::move(reply.value), {}};
}

// The first value of a list, or nothing.
didor::Outcome<macro::Any> First(didor::Outcome<types::AnyList> listed) {
  // Stays empty both when the call failed and when the list has no entry; the error is passed on,
  // and it alone tells the two apart.
  macro::Any first;
  if (listed.value && !listed.value->empty()) first = std::move(listed.value->front());
  return {std::move(first), std::move(listed.err)};
}

}  // namespace

std::shared_ptr<macro::Att> MeshDispatcher::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-spi";
  return att;
}

didor::Outcome<types::AnyList> MeshDispatcher::Invoke(const macro::ContextPtr& ctx, const std::string& urn,
                                                      const types::AnyMap& param) const {
  // Stands in for a null param, so the handler gets a map in either case. It is constant and can
  // be shared by concurrent calls.
  static const mpc::ArgMap kNone;
  return Listed(invoker_->Invoke00(ctx, urn, param ? *param : kNone));
}

didor::Outcome<types::AnyList> MeshDispatcher::Invoke0(const macro::ContextPtr& ctx, const std::string& urn,
                                                       const macro::Any& param) const {
  auto json = macro::Load<codec::Codec>().GetAs<codec::Codec>("json");
  if (!json) return {std::nullopt, cause::Errorf("No Codec named %s exist ", "json")};
  // The round trip through JSON is what turns a record into a map: its keys become the argument
  // names.
  auto [encoded, err] = json->Encode(param);
  if (err) return {std::nullopt, cause::ErrorOf(std::move(err))};
  // The empty map sets the type to decode into; the check after it catches a result of another
  // type.
  auto [decoded, derr] = json->Decode(encoded, macro::Any::Of(mpc::ArgMap{}));
  if (derr) return {std::nullopt, cause::ErrorOf(std::move(derr))};
  // Points into decoded, which must stay alive until the handler has returned.
  const mpc::ArgMap* arguments = std::as_const(decoded).As<mpc::ArgMap>();
  if (!arguments) return {std::nullopt, cause::Errorf("Cant decode %s into a map", "json")};
  return Listed(invoker_->Invoke00(ctx, urn, *arguments));
}

didor::Outcome<macro::Any> MeshDispatcher::InvokeLR(const macro::ContextPtr& ctx, const std::string& urn,
                                                    const types::AnyMap& param) const {
  return First(Invoke(ctx, urn, param));
}

didor::Outcome<macro::Any> MeshDispatcher::InvokeLRG(const macro::ContextPtr& ctx, const std::string& urn,
                                                     const macro::Any& param) const {
  return First(Invoke0(ctx, urn, param));
}

}  // namespace mesh::system
