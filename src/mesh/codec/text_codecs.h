// The four text codecs: "json", "toml", "xml" and "yaml".
//
// Each writes a value in its format and reads its format into a target in place, behind the raw-
// byte pass-through of codec.h. Record members take their keys from the records' serial keys
// (FieldInfo::json_key, xml_key, yaml_key); TOML names members by their field names, writes a
// field's comment as a comment line above it and leaves absent members out.
//
//   json: see jsonizer.h.
//   yaml: yaml-cpp; reading takes the parser's events straight into the target (no node tree),
//         is not strict (unknown keys are ignored), plays an alias's anchored events again within
//         a budget of ten nodes per input byte, and checks nesting against kMaxDepth before the
//         text reaches the parser; an empty document fails with "EOF".
//   toml: toml++ for reading, a writer of ours for writing (toml++ writes no comments).
//   xml:  pugixml; a record is one element named after its type (the part of kTypeName after the
//         last "."), fields are child elements, lists repeat their element, absent values are left
//         out, maps are refused (except types with their own XML form, such as MapAny).
// Bytes are standard padded base64 text in every text format. A type with a text form
// (MarshalText, such as Time) is that one text in YAML, TOML and XML; TOML writes a text that is
// an RFC 3339 date-time with an offset as its own offset date-time, and reads one back as that text.
//
// Thread-safe: the codecs hold no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh/codec/codec.h"

namespace mesh::codec {

// A codec made of a name and its format's writer and reader (text in, text out).
class TextCodec : public Codec {
 public:
  using TextWriter = cause::Result<std::string> (*)(const macro::Any& value);
  using TextReader = cause::Error (*)(std::string_view text, const Target& target);

  TextCodec(std::string_view name, TextWriter writer, TextReader reader)
      : name_(name), writer_(writer), reader_(reader) {}

  std::shared_ptr<macro::Att> Att() const override;
  cause::Result<macro::Any> Decode(const BufferPtr& buffer, const macro::Any& target) const override;
  cause::Result<macro::Any> DecodeString(std::string_view text, const macro::Any& target) const override;
  cause::Result<BufferPtr> Encode(const macro::Any& value) const override;
  cause::Result<std::string> EncodeString(const macro::Any& value) const override;

 private:
  std::string_view name_;
  TextWriter writer_;
  TextReader reader_;
};

class Json final : public TextCodec {
 public:
  Json();
};
class Toml final : public TextCodec {
 public:
  Toml();
};
class Xml final : public TextCodec {
 public:
  Xml();
};
class Yaml final : public TextCodec {
 public:
  Yaml();
};

// The format writers and readers, for callers that want them without the pass-through.
cause::Result<std::string> WriteToml(const macro::Any& value);
cause::Error ReadToml(std::string_view text, const Target& target);
cause::Result<std::string> WriteXml(const macro::Any& value);
cause::Error ReadXml(std::string_view text, const Target& target);
cause::Result<std::string> WriteYaml(const macro::Any& value);
cause::Error ReadYaml(std::string_view text, const Target& target);

}  // namespace mesh::codec
