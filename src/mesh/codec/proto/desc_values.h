// Descriptions of single values of the binary codec: booleans, integers, floats, texts, bytes,
// byte arrays and generated messages, with the room-checked writers they share.
//
// Internal to the binary codec (desc.cc). Thread-safe: descriptions never change once built.
#pragma once

#include <cstring>
#include <memory>
#include <unordered_map>

#include "mesh/codec/codec.h"
#include "mesh/codec/proto/desc.h"

namespace mesh::codec::proto::internal {

using macro::Bytes;
using macro::FieldInfo;
using macro::Kind;
using macro::Type;

using cause::Plainf;

// Writes room-checked bytes; null (with the short-buffer error) when they do not fit.
inline uint8_t* Put(uint8_t* p, uint8_t* end, std::string_view bytes, Ctx& c) {
  // Needs p <= end, as a negative difference would turn into a huge size. Comparing the room left
  // avoids forming a pointer beyond the buffer.
  if (static_cast<size_t>(end - p) < bytes.size()) {
    c.err = ErrShortBuffer();
    return nullptr;
  }
  // An empty view may hold a null pointer, which memcpy does not allow even for zero bytes.
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// PutVarint does not check for room, so the exact length is tested first. Null means failure with
// c.err set, and callers pass it on.
inline uint8_t* PutV(uint8_t* p, uint8_t* end, uint64_t v, Ctx& c) {
  if (static_cast<size_t>(end - p) < VarintSize(v)) {
    c.err = ErrShortBuffer();
    return nullptr;
  }
  return PutVarint(p, v);
}

// Size of a framed value, remembered for Encode.
inline size_t FramedSize(const Desc* d, const void* v, Flags f, Ctx& c) {
  // The slot is reserved before the nested Size runs, so a parent's frame comes before its
  // children's, the order in which Encode meets them. For a value at index 0 with two framed
  // children, the children take 1 and 2 and end becomes 3.
  size_t idx = c.frames->size();
  c.frames->emplace_back();
  size_t s = d->Size(v, f, c);
  // Taken only after Size returns: nested calls grow the vector and may move its elements.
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
    // Asking Size keeps both passes in agreement on whether a false is skipped.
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
  // Widening through int64_t keeps the sign: an int32 of -1 becomes 64 one bits, and VarintSize
  // gives (64 + 6) / 7 = 10 bytes.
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
  // The 32-bit forms leave the target untouched on any error, but still report the bytes read.
  Decoded Decode(std::string_view in, void* v, Flags, Ctx&) const override {
    Varint r = DecodeVarint(in);
    if constexpr (sizeof(T) == 8) {
      *static_cast<T*>(v) = static_cast<T>(r.value);  // stored as read, also on error
      return {r.count, r.err};
    } else if constexpr (std::is_signed_v<T>) {
      if (r.err) return {r.count, r.err};
      int64_t x = static_cast<int64_t>(r.value);
      // The check is made on the 64-bit value before narrowing. A ten-byte -1 passes, while
      // 4294967295 is refused instead of turning into -1.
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

// Bits must be an unsigned integer as wide as T. Zero is judged by bit pattern, so -0.0, whose
// sign bit is set, is written.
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
    // Shifting gives the lowest byte first on any host: 1.0f is 0x3F800000 and goes out as 00 00
    // 80 3F.
    for (size_t i = 0; i < sizeof b; ++i) p[i] = static_cast<uint8_t>(b >> (8 * i));
    return p + sizeof b;
  }
  Decoded Decode(std::string_view in, void* v, Flags, Ctx&) const override {
    // Short input reads nothing and sets the target to zero, unlike BoolDesc, which leaves it as
    // it was.
    if (in.size() < sizeof(Bits)) {
      *static_cast<T*>(v) = 0;
      return {0, ErrUnexpectedEOF()};
    }
    Bits b = 0;
    // The cast to uint8_t comes first because a signed char of 0x80 or more would spread its sign
    // into the higher bytes.
    for (size_t i = 0; i < sizeof b; ++i) b |= static_cast<Bits>(static_cast<uint8_t>(in[i])) << (8 * i);
    std::memcpy(v, &b, sizeof b);
    return {sizeof b, {}};
  }
};

// The length prefix is part of this description's own size: "abc" takes 1 + 3 = 4 bytes, and a
// forced empty text takes one.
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

// Absence is judged by IsNull, not by length: empty bytes that are not null are written as a
// single zero length, where an empty text would be skipped.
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
    // A failed read keeps the previous value.
    if (!r.err) *static_cast<Bytes*>(v) = r.payload;
    return {r.count, r.err};
  }
};

// The value is length_ raw bytes at v, written whole or skipped when all are zero. A 16-byte array
// with one bit set takes 1 + 16 = 17 bytes.
class ByteArrayDesc final : public Desc {
 public:
  explicit ByteArrayDesc(size_t length) : Desc(kVarlen), length_(length) {}
  // Compares eight bytes at a time, then the rest singly: for n = 20, two words and four bytes.
  // memcpy lets p have any alignment. With n = 0 the result is true.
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
    // The copy is made before the lengths are compared, so a mismatch also changes the array: 3
    // bytes read into an array of 4 replace the first three, keep the fourth and give the error.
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
  // A message is not skipped when empty: below the top level it still takes one byte for its zero
  // length. At the top level the prefix is left out, and Decode takes the whole input as payload.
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
    // The prefix comes from the bytes just serialized, so it matches the payload that follows.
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

}  // namespace mesh::codec::proto::internal
