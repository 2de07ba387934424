// The binary codec's reader of the fields of one value, and the descriptions of lists and maps
// built on it.
//
// Internal to the binary codec (desc.cc). Thread-safe: descriptions never change once built.
#pragma once

#include "mesh/codec/proto/desc_refs.h"

namespace mesh::codec::proto::internal {

// Walks an area tag by tag and hands each field's bytes to the description its number maps to.
// Lists and maps build on this: each tag brings one list element or one map entry, and an entry is
// itself a small area with its key as field 1 and its value as field 2. Writing needs Size before
// Encode on the same Ctx: Size leaves frames with the sizes, and Encode takes them back by cursor
// in the same order, so the value must not change in between. A failure inside a field gains that
// field's number and wire type at each level, outermost first.
inline cause::Error Wrap(uint64_t number, uint64_t wire, const cause::Error& err) {
  return cause::Errorf("%d %v %v", number, WireName(wire), err);
}

// Reads an area that holds exactly the fields of one value. lookup(number) gives the slot of a
// known number (desc null: unknown).
template <class Lookup>
Decoded ReadFields(std::string_view area, Lookup&& lookup, Flags f, Ctx& c) {
  // Depth counts the areas open at once, a map entry being one of them, and bounds the recursion
  // through Decode. Siblings do not add up, because a finished area takes its level back at the
  // end.
  if (++c.depth > kMaxDepth) return {0, cause::Errorf("proto: value nested deeper than %d", kMaxDepth)};
  f.top_level = false;
  size_t i = 0;
  while (i < area.size()) {
    std::string_view rest = area.substr(i);
    Varint tag = DecodeVarint(rest);
    if (tag.err) return {i, tag.err};
    i += tag.count;
    rest = area.substr(i);
    // The low three bits are the wire type and the rest is the number: a tag of 18 gives number 2,
    // wire type 2.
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
        // Without a known wire type the field's length cannot be told, so there is no way to skip
        // it and the read ends.
        default:
          return {i, Wrap(number, wire, cause::Errorf("unknown type %v", WireName(wire)))};
      }
      continue;
    }
    // A known number must arrive with exactly its description's wire type. A list of integers is
    // therefore read only as one tag per element; the packed form, a single varlen field, fails
    // here.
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
        // Compared by subtraction because adding a huge length to len.count could wrap around. The
        // subtraction cannot, since the length's own bytes came out of rest, and passing the test
        // also makes the cast to size_t lossless.
        if (len.value > rest.size() - len.count) return {i, Wrap(number, wire, ErrUnexpectedEOF())};
        size_t n = static_cast<size_t>(len.value);
        // For the bytes 03 61 62 63 a framed field gets the three payload bytes with start after
        // the length, an unframed one gets all four with start on the length. Either way, a count
        // covering all the bytes handed over moves i by four.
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
    // The cursor follows the count Decode reports, capped so that it cannot pass the end of this
    // field. Even a count of 0 makes progress, as the tag is already behind i.
    i = start + std::min(d.count, bytes.size());
  }
  --c.depth;
  return {area.size(), {}};
}

// ---------------------------------------------------------------- lists and maps

class SliceDesc final : public Desc {
 public:
  // The list takes over its element's wire type, since every element is written under its own tag
  // and ReadFields checks that tag against this description.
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
    // Elements are sized with write_zero so that zero values keep their place in the list; Encode
    // must use the same flags or the sizes disagree. An empty list takes no bytes at all.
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
        // Stepping the cursor past this element's frame leaves it on the first frame nested inside
        // the element, which is where the element's own Encode starts.
        const Ctx::Frame fr = (*c.frames)[c.cursor++];
        if (!(p = PutV(p, end, fr.a, c))) return nullptr;
        // Checked before p + fr.a is formed, as that becomes the element's end: it keeps the
        // element within the length just written.
        if (static_cast<size_t>(end - p) < fr.a) {
          c.err = ErrShortBuffer();
          return nullptr;
        }
        if (!(p = elem_->Encode(p, p + fr.a, e, ef, c))) return nullptr;
        // Continues at the next sibling's frame, whatever number of nested frames the element
        // used.
        c.cursor = fr.end;
      } else {
        if (!(p = elem_->Encode(p, end, e, ef, c))) return nullptr;
      }
    }
    return p;
  }
  // One element per call.
  Decoded Decode(std::string_view in, void* v, Flags, Ctx& c) const override {
    // Room for ten is reserved only before the first element; later calls append to what the list
    // already holds.
    if (type_->size(v) == 0) type_->reserve(v, 10);
    void* e = type_->append(v);
    Decoded d = elem_->Decode(in, e, Flags{}, c);
    // The element is decoded in place, so a failed one is taken off again; elements read before it
    // stay.
    if (d.err) type_->pop(v);
    return d;
  }
  // A whole area of elements under field index (a list read by itself).
  Decoded DecodeAll(std::string_view in, void* v, Flags f, Ctx& c) const {
    return ReadFields(
        in,
        [&](uint64_t number) {
          // A number read from a tag has at most 61 bits, so a negative index, which becomes a
          // huge unsigned value here, matches nothing.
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

// Each entry is a varlen field of its own under the map's number. Both passes go through visit and
// pair entries with frames by position, so visit must give the same order each time.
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
    // An empty map is written as its tag and a zero length, which Decode reads as no entry. No
    // frame is recorded for it, and Encode takes none.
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
      // The visit goes on after a failure, so a null p turns the remaining entries into no-ops and
      // is what Encode finally returns.
      if (s->p) s->p = s->d->EntryEncode(s->p, s->end, k, val, *s->c);
    });
    return st.p;
  }
  // One entry per call: the entry's payload without its frame.
  Decoded Decode(std::string_view in, void* v, Flags f, Ctx& c) const override {
    if (in.empty()) return {0, {}};
    // Key and value start as freshly made objects, so a part missing from the entry keeps that
    // initial state. The map is touched only once the whole entry has been read.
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
    // The entry's frame is reserved before its parts are sized, so it precedes theirs as Encode
    // expects. It is kept as an index because nested Size calls can grow the vector and move its
    // contents; the reference is taken only afterwards.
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
  // The payload length without the entry's own tag and length. Tags for fields 1 and 2 fit in one
  // byte, so ks = 2 and vs = 1, both unframed, give (1 + 2) + (1 + 1) = 5. A part of size 0 is
  // left out, tag included, and EntryEncode must make the same choices.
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
    // Also passes any frames recorded for a part that was left out because its size was 0.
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

}  // namespace mesh::codec::proto::internal
