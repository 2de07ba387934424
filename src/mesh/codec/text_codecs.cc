// The shared pattern of the text codecs, and the "json" codec.
#include "mesh/codec/text_codecs.h"

#include "mesh/codec/jsonizer.h"

namespace mesh::codec {

using macro::Any;

// Makes full codecs from a name and two plain functions per format. Encode and Decode handle
// absent input first, then hand the shared codec functions a lambda that calls the format's writer
// or reader. The string forms go through the same shared functions with the codec itself as
// argument.
std::shared_ptr<macro::Att> TextCodec::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = std::string(name_);
  return att;
}

cause::Result<BufferPtr> TextCodec::Encode(const Any& value) const {
  // An absent value gives a null buffer without an error, and the writer is not called.
  if (IsAbsent(value)) return {nullptr, {}};
  return codec::Encode(value, [this](const Any& v) -> cause::Result<BufferPtr> {
    auto [text, err] = writer_(v);
    if (err) return {nullptr, cause::ErrorOf(err)};
    return {std::make_shared<Buffer>(std::move(text)), {}};
  });
}

cause::Result<Any> TextCodec::Decode(const BufferPtr& buffer, const Any& target) const {
  // A null buffer counts as nothing to read: the target comes back as it was, without an error.
  if (!buffer) return {target, {}};
  return codec::Decode(buffer, target, [this](std::string_view bytes, const Any& t) -> cause::Result<Any> {
    auto [resolved, err] = ResolveTarget(t);
    if (err) return {t, cause::ErrorOf(err)};
    // The result is handed back even when the reader fails, so callers must check the error first.
    return {resolved.result, cause::ErrorOf(reader_(bytes, resolved))};
  });
}

cause::Result<Any> TextCodec::DecodeString(std::string_view text, const Any& target) const {
  return codec::DecodeString(text, target, *this);
}

cause::Result<std::string> TextCodec::EncodeString(const Any& value) const {
  return codec::EncodeString(value, *this);
}

namespace {

cause::Result<std::string> WriteJson(const Any& value) { return Jsonizer::Marshal(value); }
cause::Error ReadJson(std::string_view text, const Target& target) {
  return Jsonizer::UnmarshalValue(text, target.type, target.object);
}

}  // namespace

Json::Json() : TextCodec("json", &WriteJson, &ReadJson) {}
Toml::Toml() : TextCodec("toml", &WriteToml, &ReadToml) {}
Xml::Xml() : TextCodec("xml", &WriteXml, &ReadXml) {}
Yaml::Yaml() : TextCodec("yaml", &WriteYaml, &ReadYaml) {}

}  // namespace mesh::codec
