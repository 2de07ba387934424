// Wire primitives of the binary codec.
#include "mesh/codec/proto/wire.h"

namespace mesh::codec::proto {

// Names wire types, holds the shared error values, and reads and writes varints and
// length-prefixed payloads. DecodeVarlen reads its length through DecodeVarint and passes that
// error on. The payload is a view, so the input must outlive it.
const char* WireName(uint64_t wire) {
  switch (wire) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "fixed64";
    case kVarlen:
      return "varlen";
    case kFixed32:
      return "fixed32";
    default:
      return "unknown";
  }
}

const cause::Error& ErrShortBuffer() {
  // Not freed, so the reference stays valid during exit.
  static const cause::Error* err = new cause::Error(cause::Error::Plain("short buffer"));
  return *err;
}

const cause::Error& ErrUnexpectedEOF() {
  static const cause::Error* err = new cause::Error(cause::Error::Plain("unexpected EOF"));
  return *err;
}

const cause::Error& ErrVarintOverflow() {
  static const cause::Error* err = new cause::Error(cause::Errorf("varint overflowed 64 bits intcodec"));
  return *err;
}

cause::Result<size_t> EncodeVarint(uint8_t* area, size_t len, uint64_t v) {
  size_t n = VarintSize(v);
  if (len < n) return {0, ErrShortBuffer()};
  PutVarint(area, v);
  return {n, {}};
}

Varint DecodeVarint(std::string_view in) {
  Varint r;
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(in[i]);
    // Later bytes are counted but not merged: a shift of 70 exceeds the type.
    if (i < 10) value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      r.count = i + 1;
      // The tenth byte starts at bit 63, leaving room for 0 or 1.
      if (i >= 10 || (i == 9 && b > 1)) {
        r.err = ErrVarintOverflow();
        return r;
      }
      r.value = value;
      return r;
    }
  }
  // A cut-off varint keeps its partial value: the lone byte 0x96 gives 22.
  r.value = value;
  r.count = in.size();
  r.err = ErrUnexpectedEOF();
  return r;
}

Varlen DecodeVarlen(std::string_view in) {
  Varlen r;
  Varint len = DecodeVarint(in);
  if (len.err) {
    r.count = len.count;
    r.err = len.err;
    return r;
  }
  // Subtracting avoids the overflow that adding a huge length could cause.
  if (len.value > in.size() - len.count) {
    r.count = len.count;
    r.err = ErrUnexpectedEOF();
    return r;
  }
  r.payload = in.substr(len.count, static_cast<size_t>(len.value));
  r.count = len.count + static_cast<size_t>(len.value);
  return r;
}

}  // namespace mesh::codec::proto
