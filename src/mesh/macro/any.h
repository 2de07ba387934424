// A value of any type that always knows its type, also when it holds nothing.
//
// An Any is a Type and a shared handle to one object of that type:
//   - Any::Of(v) owns a copy of v;
//   - Any::Empty<T>() has T's Type and no object, so that a codec can decode into it (the codec
//     makes a zero T and hands it back in its result);
//   - Any::Ref(&v) is a view of v typed T, without owning it (the caller keeps v alive);
//   - Any::View(v) is a read-only view of a const v typed T, without owning or copying it (the
//     caller keeps v alive): it reads like any other Any, but gives no writable access, so a
//     decode into it fills a new value and leaves v as it is;
//   - Any::AddressOf(&v) is a reference to v, typed as std::shared_ptr<T> ("*T"), without owning
//     it: codecs write it as a reference (the binary codec writes a present reference to a zero
//     value, where it would skip the value itself);
//   - a default Any has neither type nor value: the absent value ("<nil>").
//
// As a decode target an Any stands for a reference to the object it holds: decoding fills that
// object in place. A target whose object is itself a present std::shared_ptr<T> fills the T it
// points to.
//
// Thread-safe as a value: copies share the held object, which callers must not change while
// other tasks read it.
#pragma once

#include <memory>
#include <string>

#include "mesh/macro/type.h"

namespace mesh::macro {

class Any {
 public:
  Any() = default;
  Any(const Type* type, std::shared_ptr<void> value) : type_(type), value_(std::move(value)) {}

  template <class T>
  static Any Of(T v) {
    return Any(TypeOf<T>(), std::make_shared<T>(std::move(v)));
  }
  template <class T>
  static Any Empty() {
    return Any(TypeOf<T>(), nullptr);
  }
  // A zero value of type, present.
  static Any Zero(const Type* type) { return Any(type, type->make()); }
  // A view of *p typed T; p must outlive every copy of the Any.
  template <class T>
  static Any Ref(T* p) {
    return Any(TypeOf<T>(), std::shared_ptr<void>(std::shared_ptr<void>(), static_cast<void*>(p)));
  }
  // A read-only view of v typed T; v must outlive every copy of the Any. The object is stored
  // without its const, but every writable access below checks the view flag first.
  template <class T>
  static Any View(const T& v) {
    Any a(TypeOf<T>(), std::shared_ptr<void>(std::shared_ptr<void>(), const_cast<T*>(&v)));
    a.read_only_ = true;
    return a;
  }
  // A reference to *p typed std::shared_ptr<T>; p must outlive every copy of the Any.
  template <class T>
  static Any AddressOf(T* p) {
    return Any::Of(std::shared_ptr<T>(std::shared_ptr<T>(), p));
  }

  const Type* type() const { return type_; }
  bool HasValue() const { return value_ != nullptr; }
  // Whether the Any is a read-only view (View): it gives no writable access.
  bool ReadOnly() const { return read_only_; }
  // The held value as T, or null when the Any holds nothing or another type; the writable form
  // is also null for a read-only view.
  template <class T>
  const T* As() const {
    return type_ == TypeOf<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <class T>
  T* As() {
    return type_ == TypeOf<T>() && !read_only_ ? static_cast<T*>(value_.get()) : nullptr;
  }
  const void* Ptr() const { return value_.get(); }
  // The held object, writable: copies of an Any share it, so a const Any still refers to it. Null
  // for a read-only view.
  void* MutablePtr() const { return read_only_ ? nullptr : value_.get(); }
  // The shared handle of the held object; for a read-only view only to keep it alive or to read.
  const std::shared_ptr<void>& Shared() const { return value_; }

 private:
  const Type* type_ = nullptr;
  std::shared_ptr<void> value_;
  bool read_only_ = false;
};

}  // namespace mesh::macro
