// Wire primitives of the binary codec: wire types, tags, varints and length-prefixed payloads.
//
// Field numbers are signed: a negative number gives a ten-byte tag (its two's-complement pattern
// shifted left by three). Varint sizes come from the bit length, not by trial.
//
// Thread-safe: pure functions and immutable error values.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::codec::proto {

enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kVarlen = 2, kFixed32 = 5 };

// "varint", "fixed64", "varlen", "fixed32"; any other value "unknown".
const char* WireName(uint64_t wire);

// The plain errors "short buffer" and "unexpected EOF", and the Cause
// "varint overflowed 64 bits intcodec" (code E0000000500), each made once.
const cause::Error& ErrShortBuffer();
const cause::Error& ErrUnexpectedEOF();
const cause::Error& ErrVarintOverflow();

inline size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }
inline uint64_t Tag(int64_t number, WireType wire) { return (static_cast<uint64_t>(number) << 3) | wire; }
inline size_t TagSize(int64_t number, WireType wire) { return VarintSize(Tag(number, wire)); }

// Writes v at p (the caller made room for VarintSize(v) bytes); gives the end of what it wrote.
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// encodeVarint: nothing is written and the short-buffer error is given when the area is too small.
cause::Result<size_t> EncodeVarint(uint8_t* area, size_t len, uint64_t v);

struct Varint {
  uint64_t value = 0;
  size_t count = 0;
  cause::Error err;
};
// decodeVarint: bytes up to one without the top bit, least significant group first.
Varint DecodeVarint(std::string_view in);

struct Varlen {
  std::string_view payload;
  size_t count = 0;
  cause::Error err;
};
// decodeVarlen: a varint length L, then L payload bytes (not copied).
Varlen DecodeVarlen(std::string_view in);

}  // namespace mesh::codec::proto
