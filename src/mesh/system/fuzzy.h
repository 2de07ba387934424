// The fuzzy endpoint: mesh services without a generated interface. A hosting program registers an
// EndpointSticker under its service name (none is registered by this system); the endpoint
// decodes each incoming payload into the sticker's input with the codec that the call's URN flag
// names, hands it to the sticker and encodes the sticker's output with the same codec.
//
// Stick's checks, in order: a sticker filed under the URN's service name (else "No service named
// %s", E0000000617); the codec of the flag ("%s not present. ", E0000000600; "03" names thrift,
// which no codec provides); the sticker's input prototype ("Unexpected definition of %s",
// E0000000600); the decoding of the payload (its error, the sticker not called); the sticker's
// own error. The first call of each name makes the sticker's adapter and keeps it for the life of
// the endpoint (a later registration under that name is not seen).
//
// Thread-safe: the adapter table is a sharded concurrent map whose put-if-absent runs under the
// shard's write lock, so concurrent first calls of one name share one adapter. Stickers receive
// concurrent Stick calls; one whose input prototype is a reference to a shared object gets
// concurrent decodes into it, so such a sticker hands out a fresh object from each I.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mesh/codec/buffer.h"
#include "mesh/didor/services.h"
#include "mesh/dsa/map.h"
#include "mesh/macro/annotation.h"

namespace mesh::system {

// One sticker seen through values of any type: I and O give its prototypes (an untyped null when
// it has none), Rtt its annotation, Stick its operation.
class StickerAdapter {
 public:
  // sticker may be null (a provider under the name that is no sticker): every operation then
  // yields nothing, and Stick fails with "Unexpected definition of %s".
  explicit StickerAdapter(std::shared_ptr<const didor::IEndpointSticker> sticker)
      : sticker_(std::move(sticker)) {}
  macro::Any I() const;
  macro::Any O() const;
  std::shared_ptr<macro::Rtt> Rtt() const;
  // The sticker's output, or no output and its error.
  cause::Result<macro::Any> Stick(const macro::ContextPtr& ctx, const macro::Any& input) const;

 private:
  const std::shared_ptr<const didor::IEndpointSticker> sticker_;
};

using StickerTable = dsa::ConcurrentMap<std::string, std::shared_ptr<const StickerAdapter>>;

class MeshEndpoint final : public didor::Endpoint,
                           public didor::EndpointSticker<codec::BufferPtr, codec::BufferPtr>,
                           public macro::ServiceInspector {
 public:
  MeshEndpoint();

  // Stick of the payload: its reply's unread bytes; no reply gives no bytes (a null byte string).
  // An error comes back as a mesh error (E0000000500 when it has no code).
  didor::Outcome<types::Bytes> Fuzzy(const macro::ContextPtr& ctx, const types::Bytes& buff) const override;
  // See the file comment; the reply buffer and error are the encoder's.
  didor::Outcome<codec::BufferPtr> Stick(const macro::ContextPtr& ctx,
                                         const codec::BufferPtr& input) const override;
  // Every EndpointSticker provider in registry order, as the reference its Rtt names.
  std::vector<std::shared_ptr<macro::MPI>> Inspect() const override;
  // A new empty reference annotation; a new empty buffer; a new empty buffer.
  std::shared_ptr<macro::Rtt> Rtt() const override;
  codec::BufferPtr I() const override;
  codec::BufferPtr O() const override;

  const std::shared_ptr<StickerTable>& Stickers() const { return stickers_; }

 private:
  const std::shared_ptr<StickerTable> stickers_;
};

}  // namespace mesh::system
