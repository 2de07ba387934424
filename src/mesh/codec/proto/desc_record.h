// The description of records in the binary codec: fields numbered by `index`, written
// non-repeated first, read into one slot per number.
//
// Internal to the binary codec (desc.cc). Thread-safe: descriptions never change once built.
#pragma once

#include "mesh/codec/proto/desc_fields.h"

namespace mesh::codec::proto::internal {

// Sizes, writes and reads a record as a run of tagged fields. The builder calls AddField per field
// and then Finish, which derives the write order and the lookup by number. Writing takes two
// passes over the same value with the same flags: Size appends a frame to the shared Ctx for a
// framed field, and Encode takes the frames back in that order through c.cursor. Reading needs no
// frames: Decode hands ReadFields a lookup that turns a field number into a description and an
// address inside the value.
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

  // A forced zero stops at the first field written: with write_zero set, two int64 zeros with
  // one-byte tags give 1 + 1 = 2 bytes, all from the first. The flag is then cleared and the
  // second is skipped.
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
        // A 200-byte payload with a one-byte tag adds 1 + 2 + 200 = 203. An empty one adds
        // nothing, though its frame stays recorded.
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
        // Jumps past nested frames even when nothing was written. If the field's frame is 2 and
        // its children took 3 and 4, fr.end is 5; without the jump the next field would read frame
        // 3.
        c.cursor = fr.end;
      } else if (sf.desc->Size(fv, ff, c) > 0) {
        // No size was remembered for an unframed field, so it is asked again: a skipped value must
        // not leave a lone tag.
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
  // Call once, after the last AddField: a second call would append the fields to ordered_ again.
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
    // Without numbered fields max is -1 and the table is empty. One number of 4096 or more sends
    // all numbers to the map instead.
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

}  // namespace mesh::codec::proto::internal
