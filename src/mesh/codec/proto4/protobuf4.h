// The call envelope codec "protobuf4": calls whose arguments and results are generated Protocol
// Buffers messages.
//
// A parameters envelope travels as one InBound message (its attachments, and the bytes of each
// message argument under its 0-based position), a returns envelope as one OutBound (code,
// message, cause, and the bytes of the first content value when it is a message). A single
// generated message is written and read on its own. Raw bytes pass through as with every codec;
// any other value or target fails with code E0000000616.
//
// Reading an envelope takes the types to make from the envelope's own prototypes: the elements
// that GetArguments and GetContent give on a fresh envelope, each a typed reference
// (std::shared_ptr<Message>, present or absent). Arguments that are no message are left out, so
// SetArguments receives the messages alone, in argument order.
//
// The context handed to the envelope operations is null: envelopes do not read it.
//
// Thread-safe: stateless.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh/codec/codec.h"
#include "mesh/macro/method.h"

namespace mesh::codec::proto4 {

class Protobuf4 final : public Codec {
 public:
  std::shared_ptr<macro::Att> Att() const override;  // "protobuf4"
  cause::Result<macro::Any> Decode(const BufferPtr& buffer, const macro::Any& target) const override;
  cause::Result<macro::Any> DecodeString(std::string_view text, const macro::Any& target) const override;
  cause::Result<BufferPtr> Encode(const macro::Any& value) const override;
  cause::Result<std::string> EncodeString(const macro::Any& value) const override;

  static cause::Result<BufferPtr> EncodeParameters(const macro::ContextPtr& ctx,
                                                   macro::Parameters& parameters);
  static cause::Result<BufferPtr> EncodeReturns(const macro::ContextPtr& ctx, macro::Returns& returns);
  // Give back nothing but the error when reading fails; the envelope is the caller's already.
  static cause::Error DecodeParameters(const macro::ContextPtr& ctx, const Buffer& buffer,
                                       macro::Parameters& parameters);
  static cause::Error DecodeReturns(const macro::ContextPtr& ctx, const Buffer& buffer,
                                    macro::Returns& returns);
};

}  // namespace mesh::codec::proto4
