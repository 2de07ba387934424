// The raw-byte pass-through and the string forms shared by every codec.
#include "mesh/codec/codec.h"

namespace mesh::codec {
namespace {

using macro::Any;
using macro::Bytes;
using macro::TypeOf;

// A new buffer over the storage of a Bytes held by an Any (no copy). Absent bytes have no storage.
BufferPtr OverBytes(const std::shared_ptr<void>& owner, const Bytes* bytes) {
  if (bytes->IsNull()) return std::make_shared<Buffer>();
  // Bytes is a std::string: alias the owner's storage.
  std::shared_ptr<std::string> storage(owner, const_cast<Bytes*>(bytes));
  return std::make_shared<Buffer>(std::move(storage), 0);
}

BufferPtr OverBuffer(const Buffer& b) { return std::make_shared<Buffer>(b.Storage(), b.Offset()); }

// Any holding an Any: the inner value.
const Any& Unwrap(const Any& value) {
  const Any* v = &value;
  while (v->type() && v->type()->kind == macro::Kind::kAny && v->HasValue()) {
    v = static_cast<const Any*>(v->Ptr());
  }
  return *v;
}

}  // namespace

cause::Result<BufferPtr> Encode(const Any& input, const Writer& writer) {
  const Any& value = Unwrap(input);
  if (IsAbsent(value)) return {nullptr, {}};
  const macro::Type* t = value.type();
  if (t == TypeOf<Bytes>()) return {OverBytes(value.Shared(), static_cast<const Bytes*>(value.Ptr())), {}};
  if (t == TypeOf<std::shared_ptr<Bytes>>()) {
    const auto& ref = *static_cast<const std::shared_ptr<Bytes>*>(value.Ptr());
    if (!ref) return {std::make_shared<Buffer>(), {}};
    return {OverBytes(ref, ref.get()), {}};
  }
  if (t == TypeOf<BufferPtr>()) {
    const auto& ref = *static_cast<const BufferPtr*>(value.Ptr());
    if (!ref) return {std::make_shared<Buffer>(), {}};
    return {OverBuffer(*ref), {}};
  }
  if (t == TypeOf<Buffer>()) return {OverBuffer(*static_cast<const Buffer*>(value.Ptr())), {}};
  return writer(value);
}

cause::Result<Any> Decode(const BufferPtr& buffer, const Any& target, const Reader& reader) {
  if (!buffer || !buffer->HasStorage()) return {target, {}};
  std::string_view unread = buffer->Unread();
  const macro::Type* t = target.type();
  if (t == TypeOf<Bytes>() || t == TypeOf<std::shared_ptr<Bytes>>()) {
    // The referenced list is not written; the caller takes the result.
    return {Any::Of(Bytes(unread)), {}};
  }
  if (t == TypeOf<BufferPtr>()) {
    if (!target.HasValue() || target.ReadOnly())
      return {Any::Of(std::make_shared<Buffer>(std::string(unread))), {}};
    auto& ref = *static_cast<BufferPtr*>(target.MutablePtr());
    // An absent buffer reference gets a buffer of its own rather than failing.
    if (!ref) ref = std::make_shared<Buffer>();
    ref->Write(unread);
    return {target, {}};
  }
  if (t == TypeOf<Buffer>()) {
    Buffer copy;
    if (target.HasValue()) {
      const auto& b = *static_cast<const Buffer*>(target.Ptr());
      if (b.HasStorage()) copy = Buffer(b.String());
    }
    copy.Write(unread);
    return {Any::Of(std::move(copy)), {}};
  }
  return reader(unread, target);
}

cause::Result<std::string> EncodeString(const Any& value, const Codec& codec) {
  auto [buffer, err] = codec.Encode(value);
  if (err) return {"", cause::ErrorOf(err)};
  if (!buffer) return {"", {}};
  return {buffer->String(), {}};
}

cause::Result<Any> DecodeString(std::string_view text, const Any& target, const Codec& codec) {
  auto buffer = std::make_shared<Buffer>(std::string(text));
  auto [value, err] = codec.Decode(buffer, target);
  if (err) return {target, cause::ErrorOf(err)};
  return {value, {}};
}

cause::Result<Target> ResolveTarget(const Any& target) {
  Target r;
  const macro::Type* t = target.type();
  if (!t) return {r, cause::Errorf("decode into a target without a type")};
  // A read-only view is filled no more than an empty target: the decode makes a value of its own.
  r.result = target.HasValue() && !target.ReadOnly() ? target : Any::Zero(t);
  void* obj = r.result.MutablePtr();
  if (t->kind == macro::Kind::kNullable && t->pointer && t->has(obj)) {
    r.type = t->elem;
    r.object = t->engage(obj);
    r.name = t->name;
    return {r, {}};
  }
  r.type = t;
  r.object = obj;
  r.name = "*" + t->name;
  return {r, {}};
}

std::string Excerpt(std::string_view input, size_t offset) {
  if (offset > input.size()) offset = input.size();
  std::string_view piece = input.substr(offset, 16);
  return cause::Quote(piece);
}

}  // namespace mesh::codec
