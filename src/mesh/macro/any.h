// A value of any type that always knows its type, also when it holds nothing.
//
// An Any made with Empty<T>() has T's Type and no value, so a codec can decode into it; one made
// with Of(v) shares a copy of v. A default Any has neither (the absent value, "<nil>").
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

  const Type* type() const { return type_; }
  bool HasValue() const { return value_ != nullptr; }
  // The held value as T, or null when the Any holds nothing or another type.
  template <class T>
  const T* As() const {
    return type_ == TypeOf<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <class T>
  T* As() {
    return type_ == TypeOf<T>() ? static_cast<T*>(value_.get()) : nullptr;
  }
  const void* Ptr() const { return value_.get(); }
  void* Ptr() { return value_.get(); }
  const std::shared_ptr<void>& Shared() const { return value_; }

 private:
  const Type* type_ = nullptr;
  std::shared_ptr<void> value_;
};

}  // namespace mesh::macro
