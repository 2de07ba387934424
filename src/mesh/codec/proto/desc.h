// Type descriptions of the binary codec: how one type is sized, written and read.
//
// Infer picks a description for a Type from an ordered list of matchers (booleans, byte lists,
// byte arrays, maps, generated messages, integers and floats by width, references, lists, texts,
// records) and caches it in the Type. Record descriptions number their fields by `index` (else the
// field's 0-based position); writing takes non-repeated fields before repeated ones (lists and
// maps), and reading keeps a slot per non-negative field number, the later of two fields with
// one number holding it. Any-values have no binary form: a record field holding one is left out
// while it is absent (and reads as absent when missing); a present one, or one on the wire, fails
// with "No codec for interface {}", as any-values elsewhere do.
//
// Writing is two passes over the value: Size computes the exact size (and remembers the size of
// every framed value in the call's Ctx), Encode writes into an area of exactly that size, reading
// the remembered sizes in the same order.
//
// Thread-safe: descriptions never change once published; building them takes one process-wide
// lock, so when two tasks ask for one type's description at once both use the first one built.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/codec/proto/wire.h"
#include "mesh/macro/type.h"

namespace mesh::codec::proto {

// Options passed down with every size, write and read.
struct Flags {
  bool write_zero = false;  // write the value even when it is its type's zero value
  bool top_level = false;   // the value is the whole message
};

// The state of one write or read.
struct Ctx {
  struct Frame {
    size_t a = 0;    // the framed value's size (a map entry: its key's size)
    size_t b = 0;    // a map entry: its value's size
    size_t end = 0;  // the cursor after the value's own frames
  };
  std::vector<Frame>* frames = nullptr;  // filled by Size, read back by Encode
  size_t cursor = 0;
  int depth = 0;
  cause::Error err;  // a failure of Size or Encode (nesting too deep, short buffer)
};

struct Decoded {
  size_t count = 0;
  cause::Error err;
};

class Desc {
 public:
  explicit Desc(WireType wire) : wire_(wire) {}
  virtual ~Desc() = default;
  WireType wire() const { return wire_; }
  // Whether the description, looking through references, is a record's: its bytes get a frame.
  virtual bool Framed() const { return false; }
  // The exact count of bytes Encode writes for v under f.
  virtual size_t Size(const void* v, Flags f, Ctx& c) const = 0;
  // Writes v at p (at most up to end); gives the end of what it wrote, or null with c.err set.
  virtual uint8_t* Encode(uint8_t* p, uint8_t* end, const void* v, Flags f, Ctx& c) const = 0;
  // Reads v from in; gives the count of bytes consumed.
  virtual Decoded Decode(std::string_view in, void* v, Flags f, Ctx& c) const = 0;

 private:
  WireType wire_;
};

// The description of t, or the Cause "No codec for %s" with t's name (of the innermost type that
// has none).
cause::Result<const Desc*> Infer(const macro::Type* t);

// The field number of a record field: its `index`, else its 0-based position.
int64_t FindIndex(size_t position, const macro::FieldInfo& field);

// Where the reader of a record puts the field of one number.
struct FieldSlot {
  const Desc* desc = nullptr;  // null: no field has the number
  bool framed = false;         // the field is handed its payload without the length
  void* object = nullptr;
};

// Reads a whole area into v with d. A list or a map is read tag by tag, as the one repeated field
// 0 of a record (what writing it by itself produced); any other value as d reads it.
Decoded DecodeContainer(const Desc* d, std::string_view in, void* v, Flags f, Ctx& c);

}  // namespace mesh::codec::proto
