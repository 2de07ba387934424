// The codec interface and the operations that every codec shares.
//
// A codec turns a value into bytes and bytes back into a value in one named format. The six
// codecs ("json", "protobuf", "protobuf4", "toml", "xml", "yaml") are providers of `Codec` in the
// provider registry (see mesh/codec/register.h); callers find them with
// `macro::Load<codec::Codec>().GetAs<codec::Codec>(name)`.
//
// Values and targets are macro::Any. Raw bytes (macro::Bytes, std::shared_ptr<macro::Bytes>) and
// byte buffers (Buffer, BufferPtr) pass through every codec unchanged in both directions before the
// format is consulted. A decode target stands for a reference to the object it holds (see any.h):
// the format fills that object in place and the result is the target itself, together with any
// error, so a caller that ignores the error still holds its possibly partly filled target.
//
// Thread-safe: codecs hold no state and serve any number of tasks at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/codec/buffer.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/any.h"

namespace mesh::codec {

class Codec : public macro::SPI {
 public:
  static constexpr std::string_view kTypeName = "codec.Codec";

  // Fills target from the buffer's unread bytes without moving its read position. An absent buffer,
  // or one without storage, gives the target unchanged and no error.
  virtual cause::Result<macro::Any> Decode(const BufferPtr& buffer, const macro::Any& target) const = 0;
  // Decode of a copy of text (a buffer with storage, also for empty text).
  virtual cause::Result<macro::Any> DecodeString(std::string_view text, const macro::Any& target) const = 0;
  // The value in the codec's format; an absent value gives no buffer and no error.
  virtual cause::Result<BufferPtr> Encode(const macro::Any& value) const = 0;
  // Encode read out as text; an absent value gives empty text.
  virtual cause::Result<std::string> EncodeString(const macro::Any& value) const = 0;
};

// A format's own writer and reader, behind the shared pass-through. The reader gets the buffer's
// unread bytes and the target; it returns the decoded value (normally the target).
using Writer = std::function<cause::Result<BufferPtr>(const macro::Any& value)>;
using Reader = std::function<cause::Result<macro::Any>(std::string_view bytes, const macro::Any& target)>;

// Raw-byte pass-through on writing, else writer.
cause::Result<BufferPtr> Encode(const macro::Any& value, const Writer& writer);
// Raw-byte pass-through on reading, else reader.
cause::Result<macro::Any> Decode(const BufferPtr& buffer, const macro::Any& target, const Reader& reader);
// codec.Encode read out as text; errors become Causes.
cause::Result<std::string> EncodeString(const macro::Any& value, const Codec& codec);
// codec.Decode of a buffer over a copy of text; on error the target and the error as a Cause.
cause::Result<macro::Any> DecodeString(std::string_view text, const macro::Any& target, const Codec& codec);

// Whether a value is absent: no type, or a type and no object.
inline bool IsAbsent(const macro::Any& value) { return !value.type() || !value.HasValue(); }

// The object a decode target refers to.
struct Target {
  const macro::Type* type = nullptr;  // the type of the object to fill
  void* object = nullptr;             // the object to fill
  macro::Any result;                  // what the decode gives back: the target, or a new value
  std::string name;                   // the target's type as a reference, e.g. "*types.Location"
};

// Resolves a decode target. A target with a type and no object gets a new zero object (returned as
// result); a target holding a present reference fills what it refers to. A target without a type
// fails with "decode into a target without a type".
cause::Result<Target> ResolveTarget(const macro::Any& target);

// How deep text and binary readers let values nest before they fail.
inline constexpr int kMaxDepth = 200;

// A short, escaped piece of input for error texts: at most 16 bytes from offset, quoted.
std::string Excerpt(std::string_view input, size_t offset);

}  // namespace mesh::codec
