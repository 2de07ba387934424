// The fuzzy endpoint.
#include "mesh/system/fuzzy.h"

#include <utility>

#include "mesh/codec/codec.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/flags.h"
#include "mesh/mpc/service.h"
#include "mesh/types/urn.h"

namespace mesh::system {
namespace {

// A sticker seen as the reference it names.
class StickerReference final : public macro::MPI {
 public:
  // REQUIRES: sticker is not null, as Rtt uses it unchecked. Inspect wraps a sticker only after
  // its cast has succeeded.
  explicit StickerReference(std::shared_ptr<const didor::IEndpointSticker> sticker)
      : sticker_(std::move(sticker)) {}
  std::shared_ptr<macro::Rtt> Rtt() const override { return sticker_->Rtt(); }

 private:
  const std::shared_ptr<const didor::IEndpointSticker> sticker_;
};

cause::Error UnexpectedDefinition(const std::string& name) {
  return cause::CompatibleError("Unexpected definition of %s", name);
}

// The value to decode a payload into, from the sticker's input prototype: the prototype itself
// when it is a reference (the decode fills the object it refers to), else a new value of its type
// holding a copy of it.
macro::Any InputOf(const macro::Any& prototype) {
  const macro::Type* type = prototype.type();
  if (type->pointer) return prototype;
  macro::Any input = macro::Any::Zero(type);
  // Copying keeps the decode from writing into the sticker's own prototype. Without a value, or
  // for a type that has no copy function, input stays at zero.
  if (prototype.HasValue() && type->copy != nullptr) type->copy(input.MutablePtr(), prototype.Ptr());
  return input;
}

}  // namespace

macro::Any StickerAdapter::I() const { return sticker_ ? sticker_->I() : macro::Any(); }
macro::Any StickerAdapter::O() const { return sticker_ ? sticker_->O() : macro::Any(); }
std::shared_ptr<macro::Rtt> StickerAdapter::Rtt() const { return sticker_ ? sticker_->Rtt() : nullptr; }

cause::Result<macro::Any> StickerAdapter::Stick(const macro::ContextPtr& ctx, const macro::Any& input) const {
  if (!sticker_) {
    // The context is consulted only to name the called service in the error.
    return {macro::Any(),
            UnexpectedDefinition(types::FromURN(ctx, mpc::ContextWithMode(ctx, 1)->GetUrn()).Name)};
  }
  auto [output, err] = sticker_->Stick(ctx, input);
  if (err) return {macro::Any(), std::move(err)};
  return {std::move(output), {}};
}

MeshEndpoint::MeshEndpoint() : stickers_(dsa::NewStringMap<std::shared_ptr<const StickerAdapter>>()) {}

// The byte form of Stick: wraps the bytes in a buffer and returns what is unread in the reply. A
// null reply without an error becomes empty bytes.
didor::Outcome<types::Bytes> MeshEndpoint::Fuzzy(const macro::ContextPtr& ctx,
                                                 const types::Bytes& buff) const {
  auto [reply, err] = Stick(ctx, std::make_shared<codec::Buffer>(buff.str()));
  if (err) return {types::Bytes(), cause::ErrorOf(err)};
  if (!reply) return {types::Bytes(), {}};
  return {types::Bytes(reply->Unread()), {}};
}

// The URN of the call decides everything: its name selects the sticker, its flag the codec. The
// payload is decoded into the sticker's input type, the sticker runs, and its output is encoded
// with the same codec.
didor::Outcome<codec::BufferPtr> MeshEndpoint::Stick(const macro::ContextPtr& ctx,
                                                     const codec::BufferPtr& input) const {
  std::shared_ptr<didor::Context> call = mpc::ContextWithMode(ctx, 1);
  const types::URN urn = types::FromURN(call, call->GetUrn());
  const std::string& name = urn.Name;

  // Looked up before the adapter map is touched, so a name without a provider fails here and
  // leaves no entry behind.
  std::shared_ptr<macro::SPI> provider = macro::Load<didor::IEndpointSticker>().Get(name);
  if (!provider) return {nullptr, mpc::NoService(call, &urn)};
  std::shared_ptr<const StickerAdapter> adapter = stickers_->PutIfy(name, [&](const std::string&) {
    return std::make_shared<const StickerAdapter>(
        std::dynamic_pointer_cast<const didor::IEndpointSticker>(provider));
  });

  const std::string codec_name(mpc::MeshFlag.OfCodec(urn.Flag.Codec).Name());
  auto codec = macro::Load<codec::Codec>().GetAs<const codec::Codec>(codec_name);
  if (!codec) return {nullptr, cause::NoImplement(codec_name)};

  macro::Any prototype = adapter->I();
  if (prototype.type() == nullptr) return {nullptr, UnexpectedDefinition(name)};
  // A null input is decoded as an empty payload, so the codec is handed a buffer in either case.
  auto decoded =
      codec->Decode(input ? input : std::make_shared<codec::Buffer>(std::string()), InputOf(prototype));
  if (decoded.err) return {nullptr, cause::ErrorOf(decoded.err)};

  // Runs with the derived context, the same one the URN was read from, not with the caller's ctx.
  auto [output, err] = adapter->Stick(call, decoded.value);
  if (err) return {nullptr, cause::ErrorOf(err)};
  return codec->Encode(output);
}

std::vector<std::shared_ptr<macro::MPI>> MeshEndpoint::Inspect() const {
  std::vector<std::shared_ptr<macro::MPI>> references;
  for (const std::shared_ptr<macro::SPI>& provider : macro::Load<didor::IEndpointSticker>().List()) {
    // A provider that is already a reference is listed as itself; wrapping is for the other
    // stickers. One that is neither is left out.
    if (auto mpi = std::dynamic_pointer_cast<macro::MPI>(provider)) {
      references.push_back(std::move(mpi));
    } else if (auto sticker = std::dynamic_pointer_cast<const didor::IEndpointSticker>(provider)) {
      references.push_back(std::make_shared<StickerReference>(std::move(sticker)));
    }
  }
  return references;
}

std::shared_ptr<macro::Rtt> MeshEndpoint::Rtt() const { return std::make_shared<macro::Rtt>(); }
codec::BufferPtr MeshEndpoint::I() const { return std::make_shared<codec::Buffer>(); }
codec::BufferPtr MeshEndpoint::O() const { return std::make_shared<codec::Buffer>(); }

}  // namespace mesh::system
