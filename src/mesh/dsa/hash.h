// Hashes that spread map keys over shards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

namespace mesh::dsa {

// 32-bit FNV-1: multiply by the prime, then xor the byte.
constexpr uint32_t FNV32Hash(std::string_view key) {
  uint32_t h = 2166136261u;
  for (char c : key) {
    h *= 16777619u;
    h ^= static_cast<unsigned char>(c);
  }
  return h;
}

// The name a type shows in hashes and texts: T::kTypeName when the type declares one (for
// example "didor.Network"), else the platform's name of the type.
template <class T, class = void>
struct TypeNameOf {
  static std::string_view Get() { return typeid(T).name(); }
};
template <class T>
struct TypeNameOf<T, std::void_t<decltype(T::kTypeName)>> {
  static constexpr std::string_view Get() { return T::kTypeName; }
};

// A key of any type, for maps made by NewAnyMap. A pointer key is one object (two null pointers of
// one type are one key); any other key is its type and its value.
class AnyKey {
 public:
  // A typed pointer; null pointers stand for their type.
  template <class T>
  static AnyKey Of(const T* p) {
    AnyKey k(typeid(T));
    k.pointer_ = true;
    k.ptr_ = p;
    k.type_name_ = "*";
    k.type_name_ += TypeNameOf<T>::Get();
    return k;
  }
  // A value that is not a pointer: a number or a text.
  template <class T>
  static AnyKey Value(const T& v) {
    AnyKey k(typeid(T));
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      k.value_ = std::string(std::string_view(v));
    } else {
      k.value_ = std::to_string(v);
    }
    return k;
  }

  bool IsPointer() const { return pointer_; }
  const void* Pointer() const { return ptr_; }
  const std::string& TypeName() const { return type_name_; }
  bool operator==(const AnyKey& o) const {
    return type_ == o.type_ && pointer_ == o.pointer_ && ptr_ == o.ptr_ && value_ == o.value_;
  }
  size_t LocalHash() const;

 private:
  explicit AnyKey(const std::type_info& t) : type_(t) {}
  std::type_index type_;
  bool pointer_ = false;
  const void* ptr_ = nullptr;
  std::string type_name_;
  std::string value_;
};

// Non-pointer keys all give the hash of the empty text; a null pointer the hash of
// "<*pkg.Type Value>"; any other pointer a hash of its address.
uint32_t AnyHash(const AnyKey& key);

}  // namespace mesh::dsa

template <>
struct std::hash<mesh::dsa::AnyKey> {
  size_t operator()(const mesh::dsa::AnyKey& k) const { return k.LocalHash(); }
};
