// Type descriptions of the binary codec.
#include "mesh/codec/proto/desc.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mesh/codec/codec.h"

namespace mesh::codec::proto {
namespace {

using macro::Bytes;
using macro::FieldInfo;
using macro::Kind;
using macro::Type;

using cause::Plainf;

// Writes room-checked bytes; null (with the short-buffer error) when they do not fit.
uint8_t* Put(uint8_t* p, uint8_t* end, std::string_view bytes, Ctx& c) {
  if (static_cast<size_t>(end - p) < bytes.size()) {
    c.err = ErrShortBuffer();
    return nullptr;
  }
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

uint8_t* PutV(uint8_t* p, uint8_t* end, uint64_t v, Ctx& c) {
  if (static_cast<size_t>(end - p) < VarintSize(v)) {
    c.err = ErrShortBuffer();
    return nullptr;
  }
  return PutVarint(p, v);
}

// Size of a framed value, remembered for Encode.
size_t FramedSize(const Desc* d, const void* v, Flags f, Ctx& c) {
  size_t idx = c.frames->size();
  c.frames->emplace_back();
  size_t s = d->Size(v, f, c);
  Ctx::Frame& fr = (*c.frames)[idx];
  fr.a = s;
  fr.end = c.frames->size();
  return s;
}

// ---------------------------------------------------------------- single values

class BoolDesc final : public Desc {
 public:
  BoolDesc() : Desc(kVarint) {}
  size_t Size(const void* v, Flags f, Ctx&) const override {
    return *static_cast<const bool*>(v) || f.write_zero ? 1 : 0;
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    if (!Size(v, f, c)) return p;
    if (p == end) {
      c.err = ErrShortBuffer();
      return nullptr;
    }
    *p = *static_cast<const bool*>(v) ? 1 : 0;
    return p + 1;
  }
  Decoded Decode(std::string_view in, void* v, Flags, Ctx&) const override {
    if (in.empty()) return {0, ErrUnexpectedEOF()};
    *static_cast<bool*>(v) = in[0] != 0;
    return {1, {}};
  }
};

// Integers written as the varint of their 64-bit pattern (signed ones sign-extended).
template <class T>
class IntDesc final : public Desc {
 public:
  IntDesc() : Desc(kVarint) {}
  static uint64_t Bits(const void* v) {
    T x = *static_cast<const T*>(v);
    if constexpr (std::is_signed_v<T>) {
      return static_cast<uint64_t>(static_cast<int64_t>(x));
    } else {
      return static_cast<uint64_t>(x);
    }
  }
  size_t Size(const void* v, Flags f, Ctx&) const override {
    uint64_t b = Bits(v);
    return b || f.write_zero ? VarintSize(b) : 0;
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    uint64_t b = Bits(v);
    if (!b && !f.write_zero) return p;
    return PutV(p, end, b, c);
  }
  Decoded Decode(std::string_view in, void* v, Flags, Ctx&) const override {
    Varint r = DecodeVarint(in);
    if constexpr (sizeof(T) == 8) {
      *static_cast<T*>(v) = static_cast<T>(r.value);  // stored as read, also on error
      return {r.count, r.err};
    } else if constexpr (std::is_signed_v<T>) {
      if (r.err) return {r.count, r.err};
      int64_t x = static_cast<int64_t>(r.value);
      if (x < INT32_MIN || x > INT32_MAX)
        return {r.count, Plainf("intcodec overflow decoding %v into int32", x)};
      *static_cast<T*>(v) = static_cast<T>(x);
      return {r.count, {}};
    } else {
      if (r.err) return {r.count, r.err};
      if (r.value > UINT32_MAX)
        return {r.count, Plainf("intcodec overflow decoding %v into uint32", r.value)};
      *static_cast<T*>(v) = static_cast<T>(r.value);
      return {r.count, {}};
    }
  }
};

template <class T, class Bits>
class FloatDesc final : public Desc {
 public:
  FloatDesc() : Desc(sizeof(T) == 4 ? kFixed32 : kFixed64) {}
  size_t Size(const void* v, Flags f, Ctx&) const override {
    Bits b;
    std::memcpy(&b, v, sizeof b);
    return b || f.write_zero ? sizeof(T) : 0;  // only +0.0 is skipped
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    Bits b;
    std::memcpy(&b, v, sizeof b);
    if (!b && !f.write_zero) return p;
    if (static_cast<size_t>(end - p) < sizeof b) {
      c.err = ErrShortBuffer();
      return nullptr;
    }
    for (size_t i = 0; i < sizeof b; ++i) p[i] = static_cast<uint8_t>(b >> (8 * i));
    return p + sizeof b;
  }
  Decoded Decode(std::string_view in, void* v, Flags, Ctx&) const override {
    if (in.size() < sizeof(Bits)) {
      *static_cast<T*>(v) = 0;
      return {0, ErrUnexpectedEOF()};
    }
    Bits b = 0;
    for (size_t i = 0; i < sizeof b; ++i) b |= static_cast<Bits>(static_cast<uint8_t>(in[i])) << (8 * i);
    std::memcpy(v, &b, sizeof b);
    return {sizeof b, {}};
  }
};

class StrDesc final : public Desc {
 public:
  StrDesc() : Desc(kVarlen) {}
  size_t Size(const void* v, Flags f, Ctx&) const override {
    size_t n = static_cast<const std::string*>(v)->size();
    return n || f.write_zero ? VarintSize(n) + n : 0;
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    const auto& s = *static_cast<const std::string*>(v);
    if (s.empty() && !f.write_zero) return p;
    if (!(p = PutV(p, end, s.size(), c))) return nullptr;
    return Put(p, end, s, c);
  }
  Decoded Decode(std::string_view in, void* v, Flags, Ctx&) const override {
    Varlen r = DecodeVarlen(in);
    static_cast<std::string*>(v)->assign(r.payload);  // set also when the read failed (then empty)
    return {r.count, r.err};
  }
};

class BytesDesc final : public Desc {
 public:
  BytesDesc() : Desc(kVarlen) {}
  size_t Size(const void* v, Flags f, Ctx&) const override {
    const auto& b = *static_cast<const Bytes*>(v);
    return !b.IsNull() || f.write_zero ? VarintSize(b.size()) + b.size() : 0;
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    const auto& b = *static_cast<const Bytes*>(v);
    if (b.IsNull() && !f.write_zero) return p;
    if (!(p = PutV(p, end, b.size(), c))) return nullptr;
    return Put(p, end, b, c);
  }
  Decoded Decode(std::string_view in, void* v, Flags, Ctx&) const override {
    Varlen r = DecodeVarlen(in);
    if (!r.err) *static_cast<Bytes*>(v) = r.payload;
    return {r.count, r.err};
  }
};

class ByteArrayDesc final : public Desc {
 public:
  explicit ByteArrayDesc(size_t length) : Desc(kVarlen), length_(length) {}
  static bool IsZero(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w) return false;
    }
    for (; i < n; ++i) {
      if (p[i]) return false;
    }
    return true;
  }
  size_t Size(const void* v, Flags f, Ctx&) const override {
    if (!f.write_zero && IsZero(static_cast<const uint8_t*>(v), length_)) return 0;
    return VarintSize(length_) + length_;
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    if (!f.write_zero && IsZero(static_cast<const uint8_t*>(v), length_)) return p;
    if (!(p = PutV(p, end, length_, c))) return nullptr;
    return Put(p, end, std::string_view(static_cast<const char*>(v), length_), c);
  }
  Decoded Decode(std::string_view in, void* v, Flags, Ctx&) const override {
    Varlen r = DecodeVarlen(in);
    if (r.err) return {r.count, r.err};
    size_t n = std::min(r.payload.size(), length_);
    if (n) std::memcpy(v, r.payload.data(), n);
    if (r.payload.size() != length_) {
      return {r.count, cause::Errorf("cannot decode byte sequence of size %d into byte array of size %d",
                                     r.payload.size(), length_)};
    }
    return {r.count, {}};
  }

 private:
  size_t length_;
};

// A generated Protocol Buffers message inside a value: framed by its length (not at the top).
class MessageDesc final : public Desc {
 public:
  explicit MessageDesc(const Type* t) : Desc(kVarlen), type_(t) {}
  size_t Size(const void* v, Flags f, Ctx&) const override {
    size_t n = type_->message_size(v);
    return f.top_level ? n : VarintSize(n) + n;
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    std::string bytes;
    if (!type_->message_write(v, &bytes)) {
      c.err = cause::Error::Plain("proto: Marshal failed");
      return nullptr;
    }
    if (!f.top_level && !(p = PutV(p, end, bytes.size(), c))) return nullptr;
    return Put(p, end, bytes, c);
  }
  Decoded Decode(std::string_view in, void* v, Flags f, Ctx&) const override {
    std::string_view payload = in;
    size_t count = in.size();
    if (!f.top_level) {
      Varlen r = DecodeVarlen(in);
      if (r.err) return {r.count, r.err};
      payload = r.payload;
      count = r.count;
    }
    if (!type_->message_read(v, payload))
      return {count, cause::Error::Plain("proto: cannot parse invalid wire-format data")};
    return {count, {}};
  }

 private:
  const Type* type_;
};

// ---------------------------------------------------------------- references and wrappers

class PtrDesc final : public Desc {
 public:
  PtrDesc(const Type* t, const Desc* target) : Desc(target->wire()), type_(t), target_(target) {}
  bool Framed() const override { return target_->Framed(); }
  size_t Size(const void* v, Flags f, Ctx& c) const override {
    if (!type_->has(v)) return 0;
    if (++c.depth > kMaxDepth) return Deep(c);
    f.write_zero = true;  // a present reference to a zero value is written
    size_t s = target_->Size(type_->deref(v), f, c);
    --c.depth;
    return s;
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    if (!type_->has(v)) return p;
    f.write_zero = true;
    return target_->Encode(p, end, type_->deref(v), f, c);
  }
  Decoded Decode(std::string_view in, void* v, Flags f, Ctx& c) const override {
    return target_->Decode(in, type_->engage(v), f, c);
  }
  static size_t Deep(Ctx& c) {
    if (!c.err) c.err = cause::Errorf("proto: value nested deeper than %d", kMaxDepth);
    return 0;
  }

 private:
  const Type* type_;
  const Desc* target_;
};

// A list, map or bytes that may be absent: absent reads as the empty value.
class NilableDesc final : public Desc {
 public:
  NilableDesc(const Type* t, const Desc* elem)
      : Desc(elem->wire()), type_(t), elem_(elem), zero_(t->elem->make()) {}
  bool Framed() const override { return elem_->Framed(); }
  const void* Of(const void* v) const { return type_->has(v) ? type_->deref(v) : zero_.get(); }
  size_t Size(const void* v, Flags f, Ctx& c) const override { return elem_->Size(Of(v), f, c); }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    return elem_->Encode(p, end, Of(v), f, c);
  }
  Decoded Decode(std::string_view in, void* v, Flags f, Ctx& c) const override {
    return elem_->Decode(in, type_->engage(v), f, c);
  }
  const Desc* elem() const { return elem_; }
  void* Engage(void* v) const { return type_->engage(v); }

 private:
  const Type* type_;
  const Desc* elem_;
  std::shared_ptr<void> zero_;
};

// A type written as one of its members.
class WrapperDesc final : public Desc {
 public:
  WrapperDesc(const Type* t, const Desc* elem) : Desc(elem->wire()), type_(t), elem_(elem) {}
  bool Framed() const override { return elem_->Framed(); }
  size_t Size(const void* v, Flags f, Ctx& c) const override { return elem_->Size(type_->deref(v), f, c); }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    return elem_->Encode(p, end, type_->deref(v), f, c);
  }
  Decoded Decode(std::string_view in, void* v, Flags f, Ctx& c) const override {
    return elem_->Decode(in, type_->mderef(v), f, c);
  }

 private:
  const Type* type_;
  const Desc* elem_;
};

// ---------------------------------------------------------------- fields of records

cause::Error Wrap(uint64_t number, uint64_t wire, const cause::Error& err) {
  return cause::Errorf("%d %v %v", number, WireName(wire), err);
}

// Reads an area that holds exactly the fields of one value. lookup(number) gives the slot of a
// known number (desc null: unknown).
template <class Lookup>
Decoded ReadFields(std::string_view area, Lookup&& lookup, Flags f, Ctx& c) {
  if (++c.depth > kMaxDepth) return {0, cause::Errorf("proto: value nested deeper than %d", kMaxDepth)};
  f.top_level = false;
  size_t i = 0;
  while (i < area.size()) {
    std::string_view rest = area.substr(i);
    Varint tag = DecodeVarint(rest);
    if (tag.err) return {i, tag.err};
    i += tag.count;
    rest = area.substr(i);
    uint64_t number = tag.value >> 3;
    uint64_t wire = tag.value & 7;
    FieldSlot slot = lookup(number);
    if (!slot.desc) {
      // Unknown fields are skipped by their wire type.
      switch (wire) {
        case kVarint: {
          Varint v = DecodeVarint(rest);
          if (v.err) return {i, Wrap(number, wire, v.err)};
          i += v.count;
          break;
        }
        case kFixed64:
        case kFixed32: {
          size_t n = wire == kFixed64 ? 8 : 4;
          if (rest.size() < n) return {i, Wrap(number, wire, ErrUnexpectedEOF())};
          i += n;
          break;
        }
        case kVarlen: {
          Varlen v = DecodeVarlen(rest);
          if (v.err) return {i, Wrap(number, wire, v.err)};
          i += v.count;
          break;
        }
        default:
          return {i, Wrap(number, wire, cause::Errorf("unknown type %v", WireName(wire)))};
      }
      continue;
    }
    if (wire != slot.desc->wire()) {
      return {i, cause::Errorf("expected wire type %d, %d %v", static_cast<int>(slot.desc->wire()), number,
                               WireName(wire))};
    }
    std::string_view bytes;
    size_t start = i;
    switch (wire) {
      case kVarint: {
        Varint v = DecodeVarint(rest);
        if (v.err) return {i, Wrap(number, wire, v.err)};
        bytes = rest.substr(0, v.count);
        break;
      }
      case kFixed64:
      case kFixed32: {
        size_t n = wire == kFixed64 ? 8 : 4;
        if (rest.size() < n) return {i, Wrap(number, wire, ErrUnexpectedEOF())};
        bytes = rest.substr(0, n);
        break;
      }
      default: {  // varlen
        Varint len = DecodeVarint(rest);
        if (len.err) return {i, Wrap(number, wire, len.err)};
        if (len.value > rest.size() - len.count) return {i, Wrap(number, wire, ErrUnexpectedEOF())};
        size_t n = static_cast<size_t>(len.value);
        if (slot.framed) {
          bytes = rest.substr(len.count, n);
          start = i + len.count;
        } else {
          bytes = rest.substr(0, len.count + n);
        }
      }
    }
    Decoded d = slot.desc->Decode(bytes, slot.object, f, c);
    if (d.err) return {i, Wrap(number, wire, d.err)};
    i = start + std::min(d.count, bytes.size());
  }
  --c.depth;
  return {area.size(), {}};
}

// ---------------------------------------------------------------- lists and maps

class SliceDesc final : public Desc {
 public:
  SliceDesc(const Type* t, const Desc* elem, int64_t index)
      : Desc(elem->wire()),
        type_(t),
        elem_(elem),
        index_(index),
        framed_(elem->Framed()),
        tag_(Tag(index, elem->wire())),
        tag_size_(VarintSize(tag_)) {}
  // A list field is framed when its elements are: each element is handed its payload alone.
  bool Framed() const override { return framed_; }
  size_t Size(const void* v, Flags, Ctx& c) const override {
    size_t n = type_->size(v);
    size_t total = 0;
    Flags ef{true, false};
    for (size_t i = 0; i < n; ++i) {
      const void* e = type_->at(v, i);
      if (framed_) {
        size_t s = FramedSize(elem_, e, ef, c);
        total += tag_size_ + VarintSize(s) + s;
      } else {
        total += tag_size_ + elem_->Size(e, ef, c);
      }
    }
    return total;
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags, Ctx& c) const override {
    size_t n = type_->size(v);
    Flags ef{true, false};
    for (size_t i = 0; i < n; ++i) {
      const void* e = type_->at(v, i);
      if (!(p = PutV(p, end, tag_, c))) return nullptr;
      if (framed_) {
        const Ctx::Frame fr = (*c.frames)[c.cursor++];
        if (!(p = PutV(p, end, fr.a, c))) return nullptr;
        if (static_cast<size_t>(end - p) < fr.a) {
          c.err = ErrShortBuffer();
          return nullptr;
        }
        if (!(p = elem_->Encode(p, p + fr.a, e, ef, c))) return nullptr;
        c.cursor = fr.end;
      } else {
        if (!(p = elem_->Encode(p, end, e, ef, c))) return nullptr;
      }
    }
    return p;
  }
  // One element per call.
  Decoded Decode(std::string_view in, void* v, Flags, Ctx& c) const override {
    if (type_->size(v) == 0) type_->reserve(v, 10);
    void* e = type_->append(v);
    Decoded d = elem_->Decode(in, e, Flags{}, c);
    if (d.err) type_->pop(v);
    return d;
  }
  // A whole area of elements under field index (a list read by itself).
  Decoded DecodeAll(std::string_view in, void* v, Flags f, Ctx& c) const {
    return ReadFields(
        in,
        [&](uint64_t number) {
          return number == static_cast<uint64_t>(index_) ? FieldSlot{this, framed_, v} : FieldSlot{};
        },
        f, c);
  }

 private:
  const Type* type_;
  const Desc* elem_;
  int64_t index_;
  bool framed_;
  uint64_t tag_;
  size_t tag_size_;
};

class DictDesc final : public Desc {
 public:
  DictDesc(const Type* t, const Desc* key, const Desc* val, uint16_t number)
      : Desc(kVarlen),
        type_(t),
        key_(key),
        val_(val),
        number_(number),
        key_framed_(key->Framed()),
        val_framed_(val->Framed()),
        tag_(Tag(number, kVarlen)),
        tag_size_(VarintSize(tag_)) {}
  // A map field is handed each entry's payload alone.
  bool Framed() const override { return true; }

  size_t Size(const void* v, Flags, Ctx& c) const override {
    if (type_->size(v) == 0) return tag_size_ + 1;  // one empty entry
    struct State {
      const DictDesc* d;
      Ctx* c;
      size_t total;
    } st{this, &c, 0};
    type_->visit(v, &st, [](void* p, const void* k, const void* val) {
      auto* s = static_cast<State*>(p);
      s->total += s->d->EntrySize(k, val, *s->c);
    });
    return st.total;
  }
  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags, Ctx& c) const override {
    if (type_->size(v) == 0) {
      if (!(p = PutV(p, end, tag_, c))) return nullptr;
      return PutV(p, end, 0, c);
    }
    struct State {
      const DictDesc* d;
      Ctx* c;
      uint8_t* p;
      uint8_t* end;
    } st{this, &c, p, end};
    type_->visit(v, &st, [](void* x, const void* k, const void* val) {
      auto* s = static_cast<State*>(x);
      if (s->p) s->p = s->d->EntryEncode(s->p, s->end, k, val, *s->c);
    });
    return st.p;
  }
  // One entry per call: the entry's payload without its frame.
  Decoded Decode(std::string_view in, void* v, Flags f, Ctx& c) const override {
    if (in.empty()) return {0, {}};
    std::shared_ptr<void> key = type_->key->make();
    std::shared_ptr<void> val = type_->elem->make();
    Decoded d = ReadFields(
        in,
        [&](uint64_t number) {
          if (number == 1) return FieldSlot{key_, key_framed_, key.get()};
          if (number == 2) return FieldSlot{val_, val_framed_, val.get()};
          return FieldSlot{};
        },
        f, c);
    if (d.err) return d;
    type_->put(v, key.get(), val.get());
    return d;
  }
  Decoded DecodeAll(std::string_view in, void* v, Flags f, Ctx& c) const {
    return ReadFields(
        in,
        [&](uint64_t number) {
          return number == number_ ? FieldSlot{this, true, v} : FieldSlot{};
        },
        f, c);
  }

 private:
  size_t EntrySize(const void* k, const void* val, Ctx& c) const {
    size_t idx = c.frames->size();
    c.frames->emplace_back();
    Flags wz{true, false};
    size_t ks = key_->Size(k, wz, c);
    size_t vs = val_->Size(val, wz, c);
    Ctx::Frame& fr = (*c.frames)[idx];
    fr.a = ks, fr.b = vs, fr.end = c.frames->size();
    size_t e = Entry(ks, vs);
    return tag_size_ + VarintSize(e) + e;
  }
  size_t Entry(size_t ks, size_t vs) const {
    size_t e = 0;
    if (ks > 0) e += 1 + (key_framed_ ? VarintSize(ks) : 0) + ks;
    if (vs > 0) e += 1 + (val_framed_ ? VarintSize(vs) : 0) + vs;
    return e;
  }
  uint8_t* EntryEncode(uint8_t* p, uint8_t* end, const void* k, const void* val, Ctx& c) const {
    const Ctx::Frame fr = (*c.frames)[c.cursor++];
    Flags wz{true, false};
    if (!(p = PutV(p, end, tag_, c)) || !(p = PutV(p, end, Entry(fr.a, fr.b), c))) return nullptr;
    if (fr.a > 0) {
      if (!(p = PutV(p, end, (1 << 3) | key_->wire(), c))) return nullptr;
      if (key_framed_ && !(p = PutV(p, end, fr.a, c))) return nullptr;
      if (!(p = key_->Encode(p, end, k, wz, c))) return nullptr;
    }
    if (fr.b > 0) {
      if (!(p = PutV(p, end, (2 << 3) | val_->wire(), c))) return nullptr;
      if (val_framed_ && !(p = PutV(p, end, fr.b, c))) return nullptr;
      if (!(p = val_->Encode(p, end, val, wz, c))) return nullptr;
    }
    c.cursor = fr.end;
    return p;
  }

  const Type* type_;
  const Desc* key_;
  const Desc* val_;
  uint16_t number_;
  bool key_framed_;
  bool val_framed_;
  uint64_t tag_;
  size_t tag_size_;
};

// ---------------------------------------------------------------- records

struct StructField {
  const Desc* desc = nullptr;
  int64_t index = 0;
  size_t offset = 0;
  bool framed = false;
  bool repeated = false;
  uint64_t tag = 0;
  size_t tag_size = 0;
};

class ObjectDesc final : public Desc {
 public:
  explicit ObjectDesc(const Type* t) : Desc(kVarlen), type_(t) {}
  const Type* type() const { return type_; }
  bool Framed() const override { return true; }

  size_t Size(const void* v, Flags f, Ctx& c) const override {
    if (++c.depth > kMaxDepth) return PtrDesc::Deep(c);
    Flags ff{f.write_zero, false};
    size_t total = 0;
    for (const StructField& sf : ordered_) {
      const void* fv = static_cast<const char*>(v) + sf.offset;
      size_t s;
      if (sf.repeated) {
        s = sf.desc->Size(fv, ff, c);
        total += s;
      } else if (sf.framed) {
        s = FramedSize(sf.desc, fv, ff, c);
        if (s > 0) total += sf.tag_size + VarintSize(s) + s;
      } else {
        s = sf.desc->Size(fv, ff, c);
        if (s > 0) total += sf.tag_size + s;
      }
      if (s > 0) ff.write_zero = false;
    }
    --c.depth;
    return total;
  }

  uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const override {
    Flags ff{f.write_zero, false};
    for (const StructField& sf : ordered_) {
      const void* fv = static_cast<const char*>(v) + sf.offset;
      uint8_t* before = p;
      if (sf.repeated) {
        if (!(p = sf.desc->Encode(p, end, fv, ff, c))) return nullptr;
      } else if (sf.framed) {
        const Ctx::Frame fr = (*c.frames)[c.cursor++];
        if (fr.a > 0) {
          if (!(p = PutV(p, end, sf.tag, c)) || !(p = PutV(p, end, fr.a, c))) return nullptr;
          if (static_cast<size_t>(end - p) < fr.a) {
            c.err = ErrShortBuffer();
            return nullptr;
          }
          if (!(p = sf.desc->Encode(p, p + fr.a, fv, ff, c))) return nullptr;
        }
        c.cursor = fr.end;
      } else if (sf.desc->Size(fv, ff, c) > 0) {
        if (!(p = PutV(p, end, sf.tag, c))) return nullptr;
        if (!(p = sf.desc->Encode(p, end, fv, ff, c))) return nullptr;
      }
      if (p != before) ff.write_zero = false;
    }
    return p;
  }

  Decoded Decode(std::string_view in, void* v, Flags f, Ctx& c) const override {
    return ReadFields(
        in,
        [&](uint64_t number) -> FieldSlot {
          const StructField* sf = Slot(number);
          if (!sf) return {};
          return {sf->desc, sf->framed, static_cast<char*>(v) + sf->offset};
        },
        f, c);
  }

  // Filled by the builder before the record is published.
  void AddField(StructField sf) { fields_.push_back(sf); }
  void Finish() {
    for (const StructField& sf : fields_) {
      if (!sf.repeated) ordered_.push_back(sf);
    }
    for (const StructField& sf : fields_) {
      if (sf.repeated) ordered_.push_back(sf);
    }
    int64_t max = -1;
    for (const StructField& sf : fields_) max = std::max(max, sf.index);
    dense_ = max < 4096;
    if (dense_) slots_.assign(static_cast<size_t>(max + 1), -1);
    for (size_t i = 0; i < fields_.size(); ++i) {
      int64_t n = fields_[i].index;
      if (n < 0) continue;  // negative numbers get no slot
      if (dense_)
        slots_[static_cast<size_t>(n)] = static_cast<int>(i);
      else
        sparse_[static_cast<uint64_t>(n)] = static_cast<int>(i);  // the later field holds the slot
    }
  }
  std::vector<std::unique_ptr<Desc>> owned;  // the per-field list and map descriptions

 private:
  const StructField* Slot(uint64_t number) const {
    if (dense_) {
      if (number >= slots_.size() || slots_[number] < 0) return nullptr;
      return &fields_[static_cast<size_t>(slots_[number])];
    }
    auto it = sparse_.find(number);
    return it == sparse_.end() ? nullptr : &fields_[static_cast<size_t>(it->second)];
  }

  const Type* type_;
  std::vector<StructField> fields_;   // declaration order
  std::vector<StructField> ordered_;  // non-repeated first, then repeated
  bool dense_ = true;
  std::vector<int> slots_;
  std::unordered_map<uint64_t, int> sparse_;
};

// ---------------------------------------------------------------- matchers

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
