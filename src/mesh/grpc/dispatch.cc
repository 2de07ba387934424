// The dispatch of one incoming gRPC call into the call core.
#include "mesh/grpc/dispatch.h"

#include "mesh/cause/log_text.h"
#include "mesh/grpc/aware.h"
#include "mesh/grpc/metadata.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/eden.h"
#include "mesh/mpc/flags.h"
#include "mesh/mpc/inbound.h"
#include "mesh/types/payload.h"
#include "mesh/types/urn.h"

namespace mesh::grpc {
namespace {

// The JSON codec that answers calls whose own codec is not known: the bound one, else the
// registry's (a dispatch before Init still answers).
std::shared_ptr<const codec::Codec> JSON() {
  if (auto bound = Aware()->JSON) return bound;
  // May give null; OnNext then hands the bare error to its caller instead of answering.
  return macro::Load<codec::Codec>().GetAs<codec::Codec>("json");
}

// What the call core is told of a gRPC call.
constexpr mpc::InboundRules kDispatchRules{"Eden", true, false, false};

// Decodes the received message into the parameters envelope with the call's codec.
class MessageFiller final : public mpc::Filler {
 public:
  MessageFiller(const codec::Codec& codec, const codec::BufferPtr& buffer) : codec_(codec), buffer_(buffer) {}

  cause::Error Fill(const std::shared_ptr<didor::Context>&,
                    const std::shared_ptr<macro::Parameters>& parameters) const override {
    return codec_.Decode(buffer_, parameters->Value()).err;
  }

 private:
  // References, not copies: the filler is a temporary inside the Inbound call, and the codec and
  // buffer are locals of OnService that outlive it.
  const codec::Codec& codec_;
  const codec::BufferPtr& buffer_;
};

}  // namespace

std::string_view CodecNameOf(const types::URN& urn) { return mpc::MeshFlag.OfCodec(urn.Flag.Codec).Name(); }

// The answer to a failure is chosen here: OnService reports an error with a codec, a throw falls
// back to JSON, and either way OnError writes the record.
cause::Error BindableService::OnNext(const macro::ContextPtr& ctx, const didor::Headers* headers,
                                     Stream& stream, const URNRead* read) const {
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ServerContext(ctx, headers), 1);
  Served served;
  try {
    served = OnService(call, stream, read);
  } catch (...) {
    cause::Error err = mpc::Crashed(call, kDispatchRules);
    auto json = JSON();
    if (!json) return err;
    return OnError(call, *json, stream, err);
  }
  // OnService has already sent the reply.
  if (!served.err) return {};
  log::Warn(call, "%s, %s", cause::LogText(call->GetUrn()), cause::LogText(served.err.Text()));
  if (!served.codec) return served.err;
  // The result is that of sending the record, not served.err: a failed call whose record went out
  // counts as answered and returns no error.
  return OnError(call, *served.codec, stream, served.err);
}

// Each return pairs the error with the codec the caller can expect: JSON while the URN or its
// codec is unresolved, the call's own from then on. A body that does not decode is thus answered
// in the request's codec.
Served BindableService::OnService(const std::shared_ptr<didor::Context>& call, Stream& stream,
                                  const URNRead* read) const {
  auto json = JSON();
  const std::string urn = call->GetUrn();
  if (urn.empty()) return {json, cause::Errorf("Cant resolve grpc authority.")};
  log::Debug(call, "Receive %s", cause::LogText(urn));
  // The early reading is reused only when its text equals the URN of the call context; if the two
  // differ, the context's URN is parsed.
  std::shared_ptr<const types::URN> parsed =
      read && read->urn && read->text == urn ? read->urn
                                             : std::make_shared<const types::URN>(types::FromURN(call, urn));
  const std::string name(CodecNameOf(*parsed));
  auto codec = macro::Load<codec::Codec>().GetAs<codec::Codec>(name);
  if (!codec) return {json, cause::Errorf("No Codec provider named %s exist ", name)};

  cause::Result<codec::BufferPtr> received = stream.Recv();
  if (received.err) return {codec, cause::ErrorOf(received.err)};
  // A null message without an error becomes an empty buffer, so the logging and decoding below
  // have one to read.
  codec::BufferPtr buffer = received.value ? received.value : std::make_shared<codec::Buffer>(std::string());
  log::Debug(call, "input=%s", cause::LogText(buffer->Unread()));

  // Inbound gets only the raw pointer, so this local keeps the object alive until it returns.
  std::shared_ptr<const mpc::Eden> eden = Aware()->EDEN;
  cause::Result<std::shared_ptr<macro::Returns>> returns =
      mpc::Inbound(call, eden.get(), parsed, urn, MessageFiller(*codec, buffer), buffer, kDispatchRules);
  if (returns.err) return {codec, returns.err};
  // Encoded in full before anything is sent, so a result that does not encode can still be
  // answered with an error record.
  cause::Result<codec::BufferPtr> encoded = codec->Encode(returns.value->Value());
  if (encoded.err) return {codec, cause::ErrorOf(encoded.err)};
  if (cause::Error err = stream.Send(encoded.value)) return {codec, cause::ErrorOf(err)};
  return {codec, {}};
}

cause::Error BindableService::OnError(const std::shared_ptr<didor::Context>& call, const codec::Codec& codec,
                                      Stream& stream, const cause::Error& err) const {
  types::Outbound outbound = mpc::OutboundOf(err);
  cause::Result<codec::BufferPtr> encoded = codec.Encode(outbound.Value());
  // A record that does not encode is not tried in another codec; the encoding error goes back in
  // place of err.
  if (encoded.err) {
    log::Error(call, "%s serialize outbound body, %s", cause::LogText(call->GetUrn()), encoded.err.Text());
    return cause::ErrorOf(encoded.err);
  }
  if (cause::Error sent = stream.Send(encoded.value)) {
    log::Error(call, "%s send outbound body, %s", cause::LogText(call->GetUrn()), sent.Text());
    return cause::ErrorOf(sent);
  }
  return {};
}

}  // namespace mesh::grpc
