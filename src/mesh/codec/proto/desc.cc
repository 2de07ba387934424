// Type descriptions of the binary codec.
#include "mesh/codec/proto/desc.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mesh/codec/codec.h"
#include "mesh/codec/proto/desc_record.h"

namespace mesh::codec::proto {
namespace {

using namespace internal;  // NOLINT(build/namespaces): the descriptions this file matches

// The single-value descriptions, shared by every type.
const Desc* Scalar(Kind k) {
  static const BoolDesc* boolean = new BoolDesc();
  static const IntDesc<int64_t>* integer = new IntDesc<int64_t>();
  static const IntDesc<uint64_t>* uinteger = new IntDesc<uint64_t>();
  static const IntDesc<int32_t>* int32bit = new IntDesc<int32_t>();
  static const IntDesc<uint32_t>* uint32bit = new IntDesc<uint32_t>();
  static const FloatDesc<float, uint32_t>* float32bit = new FloatDesc<float, uint32_t>();
  static const FloatDesc<double, uint64_t>* float64bit = new FloatDesc<double, uint64_t>();
  static const StrDesc* str = new StrDesc();
  static const BytesDesc* bytes8 = new BytesDesc();
  switch (k) {
    case Kind::kBool:
      return boolean;
    case Kind::kBytes:
      return bytes8;
    case Kind::kInt64:
      return integer;
    case Kind::kUint64:
      return uinteger;
    case Kind::kUint32:
      return uint32bit;
    case Kind::kInt32:
      return int32bit;
    case Kind::kFloat32:
      return float32bit;
    case Kind::kFloat64:
      return float64bit;
    case Kind::kString:
      return str;
    default:
      return nullptr;
  }
}

// Lists and maps have no form for lists or maps inside them (byte lists excepted).
bool IsContainer(const Type* t) {
  const Type* o = t->Origin();
  return o->kind == Kind::kList || o->kind == Kind::kMap;
}

cause::Error NoCodec(const Type* t) { return cause::Errorf("No codec for %s", t->name); }

// A record field holding an any-value, which has no binary form: an absent one is left out (and
// a missing field reads as an absent one); a present one, or the field on the wire, fails.
class AnyFieldDesc final : public Desc {
 public:
  explicit AnyFieldDesc(const Type* t) : Desc(kVarlen), type_(t) {}
  size_t Size(const void* v, Flags, Ctx& c) const override {
    if (!IsAbsent(*static_cast<const macro::Any*>(v)) && !c.err) c.err = NoCodec(type_);
    return 0;
  }
  uint8_t* Encode(uint8_t* p, uint8_t*, const void* v, Flags, Ctx& c) const override {
    if (IsAbsent(*static_cast<const macro::Any*>(v))) return p;
    if (!c.err) c.err = NoCodec(type_);
    return nullptr;
  }
  Decoded Decode(std::string_view, void*, Flags, Ctx&) const override { return {0, NoCodec(type_)}; }

 private:
  const Type* type_;
};

std::mutex& BuildMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Builds descriptions under the build lock. Records are registered before their fields are
// resolved, so records that contain themselves end up with a finite description.
class Builder {
 public:
  cause::Result<const Desc*> Infer(const Type* t) {
    if (const void* d = t->cache[macro::kProtoSlot].load(std::memory_order_acquire)) {
      return {static_cast<const Desc*>(d), {}};
    }
    if (const Desc* s = Scalar(t->kind)) {
      Publish(t, s);
      return {s, {}};
    }
    auto it = building_.find(t);
    if (it != building_.end()) return {it->second, {}};
    switch (t->kind) {
      case Kind::kByteArray:
        return Keep(t, std::make_unique<ByteArrayDesc>(t->length));
      case Kind::kMap:
        return Dict(t, 0);
      case Kind::kMessage:
        return Keep(t, std::make_unique<MessageDesc>(t));
      case Kind::kNullable: {
        // A reference to a list or map is that list or map, absent or not.
        auto [elem, err] = Infer(t->elem);
        if (err) return {nullptr, err};
        if (t->pointer && !IsContainer(t->elem)) return Keep(t, std::make_unique<PtrDesc>(t, elem));
        return Keep(t, std::make_unique<NilableDesc>(t, elem));
      }
      case Kind::kWrapper: {
        auto [elem, err] = Infer(t->elem);
        if (err) return {nullptr, err};
        return Keep(t, std::make_unique<WrapperDesc>(t, elem));
      }
      case Kind::kList:
        return Slice(t, 0);
      case Kind::kRecord:
        return Object(t);
      default:
        return {nullptr, NoCodec(t)};
    }
  }

  // The description a record field of type t gets: lists and maps of its own, under its number.
  cause::Result<std::unique_ptr<Desc>> FieldDesc(const Type* t, int64_t number, bool& repeated) {
    repeated = false;
    const Type* c = t;
    if (c->kind == Kind::kNullable && (!c->pointer || IsContainer(c->elem))) c = c->elem;
    if (c->kind != Kind::kList && c->kind != Kind::kMap) return {nullptr, {}};
    repeated = true;
    auto [d, err] =
        c->kind == Kind::kList ? MakeSlice(c, number) : MakeDict(c, static_cast<uint16_t>(number));
    if (err) return {nullptr, err};
    if (c == t) return {std::move(d), {}};
    auto wrapper = std::make_unique<NilableOwner>(t, std::move(d));
    return {std::move(wrapper), {}};
  }

  void Publish() {
    for (auto& [t, d] : owned_) {
      const void* expected = nullptr;
      if (t->cache[macro::kProtoSlot].compare_exchange_strong(expected, d.get(), std::memory_order_acq_rel)) {
        (void)d.release();
      }
    }
    owned_.clear();
  }

 private:
  // A nilable container that owns the per-field description it wraps.
  class NilableOwner final : public Desc {
   public:
    NilableOwner(const Type* t, std::unique_ptr<Desc> elem)
        : Desc(elem->wire()), elem_(std::move(elem)), d_(t, elem_.get()) {}
    bool Framed() const override { return d_.Framed(); }
    size_t Size(const void* v, Flags f, Ctx& c) const override { return d_.Size(v, f, c); }
    uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
      return d_.Encode(p, end, v, f, c);
    }
    Decoded Decode(std::string_view in, void* v, Flags f, Ctx& c) const override {
      return d_.Decode(in, v, f, c);
    }

   private:
    std::unique_ptr<Desc> elem_;
    NilableDesc d_;
  };

  void Publish(const Type* t, const Desc* shared) {
    const void* expected = nullptr;
    t->cache[macro::kProtoSlot].compare_exchange_strong(expected, shared, std::memory_order_acq_rel);
  }

  cause::Result<const Desc*> Keep(const Type* t, std::unique_ptr<Desc> d) {
    // Resolving the parts of t may have built t already (a reference inside its own target).
    auto it = building_.find(t);
    if (it != building_.end()) return {it->second, {}};
    const Desc* raw = d.get();
    building_[t] = raw;
    owned_.emplace_back(t, std::move(d));
    return {raw, {}};
  }

  cause::Result<std::unique_ptr<Desc>> MakeSlice(const Type* t, int64_t index) {
    if (IsContainer(t->elem)) return {nullptr, NoCodec(t)};
    auto [elem, err] = Infer(t->elem);
    if (err) return {nullptr, err};
    return {std::make_unique<SliceDesc>(t, elem, index), {}};
  }
  cause::Result<std::unique_ptr<Desc>> MakeDict(const Type* t, uint16_t number) {
    if (IsContainer(t->key) || IsContainer(t->elem)) return {nullptr, NoCodec(t)};
    auto [key, kerr] = Infer(t->key);
    if (kerr) return {nullptr, kerr};
    auto [val, verr] = Infer(t->elem);
    if (verr) return {nullptr, verr};
    return {std::make_unique<DictDesc>(t, key, val, number), {}};
  }
  cause::Result<const Desc*> Slice(const Type* t, int64_t index) {
    auto [d, err] = MakeSlice(t, index);
    if (err) return {nullptr, err};
    return Keep(t, std::move(d));
  }
  cause::Result<const Desc*> Dict(const Type* t, uint16_t number) {
    auto [d, err] = MakeDict(t, number);
    if (err) return {nullptr, err};
    return Keep(t, std::move(d));
  }

  cause::Result<const Desc*> Object(const Type* t) {
    auto obj = std::make_unique<ObjectDesc>(t);
    ObjectDesc* o = obj.get();
    (void)Keep(t, std::move(obj));
    for (size_t i = 0; i < t->fields.size(); ++i) {
      const FieldInfo& f = t->fields[i];
      const Type* ft = f.type();
      StructField sf;
      sf.index = FindIndex(i, f);
      sf.offset = f.offset;
      auto [own, err] = FieldDesc(ft, sf.index, sf.repeated);
      if (err) return {nullptr, err};
      if (!own && ft->kind == Kind::kAny) own = std::make_unique<AnyFieldDesc>(ft);
      if (own) {
        sf.desc = own.get();
        o->owned.push_back(std::move(own));
      } else {
        auto [d, ierr] = Infer(ft);
        if (ierr) return {nullptr, ierr};
        sf.desc = d;
      }
      sf.framed = sf.desc->Framed();
      sf.tag = Tag(sf.index, sf.desc->wire());
      sf.tag_size = VarintSize(sf.tag);
      o->AddField(sf);
    }
    o->Finish();
    return {o, {}};
  }

  std::unordered_map<const Type*, const Desc*> building_;
  std::vector<std::pair<const Type*, std::unique_ptr<Desc>>> owned_;
};

}  // namespace

int64_t FindIndex(size_t position, const FieldInfo& field) {
  return field.index == macro::kNoIndex ? static_cast<int64_t>(position) : field.index;
}

cause::Result<const Desc*> Infer(const Type* t) {
  if (const void* d = t->cache[macro::kProtoSlot].load(std::memory_order_acquire)) {
    return {static_cast<const Desc*>(d), {}};
  }
  std::lock_guard<std::mutex> lock(BuildMutex());
  Builder b;
  auto r = b.Infer(t);
  if (r.err) return {nullptr, cause::ErrorOf(r.err)};
  b.Publish();
  return r;
}

// A list or map read by itself: tag by tag, as the one repeated field 0 of a record.
Decoded DecodeContainer(const Desc* d, std::string_view in, void* v, Flags f, Ctx& c) {
  if (auto* n = dynamic_cast<const NilableDesc*>(d))
    return DecodeContainer(n->elem(), in, n->Engage(v), f, c);
  if (auto* s = dynamic_cast<const SliceDesc*>(d)) return s->DecodeAll(in, v, f, c);
  if (auto* m = dynamic_cast<const DictDesc*>(d)) return m->DecodeAll(in, v, f, c);
  return d->Decode(in, v, f, c);
}

}  // namespace mesh::codec::proto
