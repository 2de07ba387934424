// The record operations that go through the codecs: wrapping values into payloads and reading
// them back, re-encoding paging values and pages, and the text form of route certificates.
#include <chrono>

#include "mesh/codec/codec.h"
#include "mesh/codec/jsonizer.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/schema/schema.h"
#include "mesh/types/identity.h"
#include "mesh/types/payload.h"

namespace mesh::types {

namespace {

// The codec registered under name; "%s not present. " (E0000000600) when there is none or the
// provider is not a codec.
cause::Result<std::shared_ptr<codec::Codec>> FindCodec(const std::string& name) {
  auto found = macro::Load<codec::Codec>().GetAs<codec::Codec>(name);
  if (!found) return {nullptr, cause::NoImplement(name)};
  return {std::move(found), {}};
}

// Whether the object v of type t is its type's zero: empty text, zero, false, an absent value, an
// empty plain container, or a record whose fields are all zero. A present optional container is
// not zero, even when it holds no element.
bool IsZeroValue(const macro::Type* t, const void* v) {
  using macro::Kind;
  switch (t->kind) {
    case Kind::kBytes:
      return static_cast<const macro::Bytes*>(v)->IsNull();
    case Kind::kAny:
      return !static_cast<const macro::Any*>(v)->HasValue();
    case Kind::kList:
    case Kind::kMap:
      return t->size(v) == 0;
    case Kind::kNullable:
      return !t->has(v);
    case Kind::kWrapper:
      return IsZeroValue(t->elem, t->deref(v));
    case Kind::kRecord:
      for (const macro::FieldInfo& f : t->fields) {
        if (!IsZeroValue(f.type(), f.Get(v))) return false;
      }
      return true;
    default:
      return macro::IsZeroScalar(t, v);
  }
}

// The error text with every quoted piece (codecs quote the input near a failure) replaced by the
// redaction marker.
std::string Redact(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') {
      out.push_back(text[i]);
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    out += kRedacted;
    i = j;
  }
  return out;
}

}  // namespace

cause::Error Entity::Wrap(const macro::Any& value) {
  auto json = FindCodec("json");
  if (json.err) return json.err;
  auto encoded = json.value->Encode(value);
  if (encoded.err) return cause::ErrorOf(encoded.err);
  Codec = "json";
  Schema = "";
  Buffer = encoded.value ? Bytes(encoded.value->Unread()) : Bytes();
  return {};
}

cause::Error Entity::TryReadObject(const macro::Any& target) const {
  if (Buffer.IsNull()) return {};
  auto found = FindCodec(Codec);
  if (found.err) return found.err;
  auto decoded = found.value->Decode(std::make_shared<codec::Buffer>(Buffer.str()), target);
  return cause::ErrorOf(decoded.err);
}

cause::Result<macro::Any> Entity::ReadObject() const {
  auto value = schema::Runtime().Refine(Schema);
  if (value.err) return value;
  cause::Error err = TryReadObject(value.value);
  return {value.value, err};
}

cause::Result<std::shared_ptr<CacheEntity>> CacheEntity::Wrap(std::string key, const macro::Any& value,
                                                              std::chrono::nanoseconds ttl) {
  auto entity = std::make_shared<types::Entity>();
  if (cause::Error err = entity->Wrap(value)) return {nullptr, err};
  auto cell = std::make_shared<CacheEntity>();
  cell->Version = "1.0.0";
  cell->Entity = std::move(entity);
  cell->Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  cell->Duration = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
  cell->Key = std::move(key);
  return {std::move(cell), {}};
}

cause::Error CacheEntity::TryRead(const macro::Any& target) const {
  if (!Entity || Entity->Buffer.empty()) return {};
  return Entity->TryReadObject(target);
}

cause::Result<macro::Any> Event::GetObject() const {
  if (!Entity) return {macro::Any(), {}};
  return Entity->ReadObject();
}

cause::Error Event::TryGetObject(const macro::Any& target) const {
  if (!Entity) return {};
  return Entity->TryReadObject(target);
}

cause::Error Paging::TryReadFactor(const macro::Any& target) const {
  auto json = codec::Jsonizer::Marshal(macro::Any::Ref(const_cast<AnyMap*>(&Factor)));
  if (json.err) return cause::ErrorOf(json.err);
  return cause::ErrorOf(codec::Jsonizer::Unmarshal(json.value, target).err);
}

namespace internal {

cause::Error ReadPageData(const macro::Any& source, const macro::Any& target) {
  if (target.HasValue()) {
    auto resolved = codec::ResolveTarget(target);
    if (!resolved.err && !IsZeroValue(resolved.value.type, resolved.value.object)) return {};
  }
  auto json = codec::Jsonizer::Marshal(source);
  if (json.err) return cause::ErrorOf(json.err);
  return cause::ErrorOf(codec::Jsonizer::Unmarshal(json.value, target).err);
}

}  // namespace internal

std::string RouteCertificate::Encode(const macro::ContextPtr& ctx, const codec::Codec& codec) const {
  auto text = codec.EncodeString(macro::Any::Ref(const_cast<RouteCertificate*>(this)));
  if (text.err) {
    log::Error(ctx, "Encode certification with unexpected cause, %s", text.err.Text());
    return "";
  }
  return text.value;
}

void RouteCertificate::Decode(const macro::ContextPtr& ctx, std::string_view text,
                              const codec::Codec& codec) {
  if (text.empty()) return;
  auto decoded = codec.DecodeString(text, macro::Any::Ref(this));
  if (decoded.err) {
    log::Error(ctx, "Decode certification %s with unexpected cause, %s", kRedacted,
               Redact(decoded.err.Text()));
  }
}

}  // namespace mesh::types
