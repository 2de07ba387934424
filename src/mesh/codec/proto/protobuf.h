// The binary codec "protobuf": values of the system's own types in the Protocol Buffers encoding,
// numbered by their fields' `index`.
//
// Marshal writes one value: a generated Protocol Buffers message through its runtime, anything
// else through its description (desc.h), sized exactly once and written into one allocation. A
// value given as a reference (std::shared_ptr<T>, Any::AddressOf) is written with writeZero, so
// the first field of an all-zero record is written; a value given by value is not. Unmarshal
// fills the value a target refers to: no bytes reset it to its zero value; bytes left over after
// the value fail with "proto.Unmarshal(%T): read=%d < buffer=%d".
//
// The bytes follow the Protocol Buffers encoding with this system's rules: field numbers 0 and
// -1 exist (a negative number gets a ten-byte tag and no slot on reading), map fields are
// numbered with 16 bits, an empty or absent map writes one empty entry, repeated scalars are never
// packed, and 8- and 16-bit integers have no form ("No codec for int8").
//
// Thread-safe: stateless; descriptions are cached in the Types.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh/codec/codec.h"

namespace mesh::codec::proto {

cause::Result<std::string> Marshal(const macro::Any& value);
// Fills what target refers to (see codec.h for targets).
cause::Error Unmarshal(std::string_view bytes, const macro::Any& target);
cause::Error UnmarshalValue(std::string_view bytes, const Target& target);

class Protobuf final : public Codec {
 public:
  std::shared_ptr<macro::Att> Att() const override;  // "protobuf"
  cause::Result<macro::Any> Decode(const BufferPtr& buffer, const macro::Any& target) const override;
  cause::Result<macro::Any> DecodeString(std::string_view text, const macro::Any& target) const override;
  cause::Result<BufferPtr> Encode(const macro::Any& value) const override;
  cause::Result<std::string> EncodeString(const macro::Any& value) const override;
};

}  // namespace mesh::codec::proto
