// The serving side of a mesh call in this process, as a transport provider serves an incoming
// request: find the execution of the URN, decode the body with the codec that the URN's flag names
// into the execution's parameters envelope, invoke it and encode the outcome with the same codec.
// A loop-back consumer (FakeConsumer) hands each outgoing call here, so that one process runs the
// whole road of a call: client side, consumer chain, codec both ways, provider chain, service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mesh/cause/error.h"
#include "mesh/codec/codec.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/eden.h"
#include "mesh/mpc/flags.h"
#include "mesh/mpc/invocation.h"
#include "mesh/types/urn.h"

namespace mesh::mpc::testing {

// decoded, when set, sees the parameters envelope once the body is decoded into it.
inline cause::Result<codec::BufferPtr> Serve(
    const std::string& urn_text, const codec::BufferPtr& request,
    const std::function<void(macro::Parameters&)>& decoded = nullptr) {
  // A new context for the request, as a transport makes one; the call's own metadata arrives in
  // the envelope's attachments.
  macro::ContextPtr ctx = mpc::Context();
  auto eden = macro::Load<Eden>().GetAs<Eden>("mesh-spi");
  if (!eden) return {nullptr, cause::Errorf("No Eden provider named %s exist ", "mesh-spi")};
  auto urn = std::make_shared<types::URN>(types::FromURN(ctx, urn_text));
  auto [execution, err] = eden->Infer(ctx, urn_text);
  if (err) return {nullptr, err};
  std::string name(MeshFlag.OfCodec(urn->Flag.Codec).Name());
  auto codec = macro::Load<codec::Codec>().GetAs<codec::Codec>(name);
  if (!codec) return {nullptr, cause::Errorf("No Codec provider named %s exist ", name)};
  std::shared_ptr<const macro::Inspector> inspector = execution->Inspect();
  std::shared_ptr<macro::Parameters> parameters = inspector->GetIntype();
  if (auto read = codec->Decode(request, parameters->Value()); read.err) return {nullptr, read.err};
  if (decoded) decoded(*parameters);

  ServiceInvocation invocation;
  invocation.Proxy = execution;
  invocation.Inspector = inspector;
  invocation.Parameters = parameters;
  invocation.Buffer = request;
  invocation.Execution = execution;
  invocation.URN = urn;
  auto [result, failure] = execution->Invoke(ctx, invocation);

  std::shared_ptr<macro::Returns> outbound = inspector->NewOutbound();
  if (failure) {
    cause::CodeMessage cm = cause::Parse(failure);
    outbound->SetCode(cm.code);
    outbound->SetMessage(cm.message);
  } else {
    outbound->SetCode(std::string(cause::Success.Code()));
    outbound->SetMessage(std::string(cause::Success.Message()));
    outbound->SetContent(ctx, {result});
  }
  return codec->Encode(outbound->Value());
}

}  // namespace mesh::mpc::testing
