// Descriptions of the binary codec for references, absent-or-present containers and wrappers.
//
// Internal to the binary codec (desc.cc). Thread-safe: descriptions never change once built.
#pragma once

#include "mesh/codec/proto/desc_values.h"

namespace mesh::codec::proto::internal {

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

}  // namespace mesh::codec::proto::internal
