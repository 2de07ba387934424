// Run-time descriptions of the system's value types, derived at compile time from one declaration.
//
// Every record is a plain struct with public fields and one constexpr field table, `kFields`,
// built with Field(...). TypeOf<T>() derives a Type from it (and from the standard containers that
// hold values), once per type. Codecs, envelopes and proxies walk Types; no codec has per-record
// code. Field tables keep declaration order, which is the order records are written in.
//
//   struct Cause {
//     static constexpr std::string_view kTypeName = "macro.Cause";
//     std::string Name;
//     ...
//     static constexpr auto kFields = std::make_tuple(
//         Field<&Cause::Name>("Name", "name", 0).Comment("Cause name"), ...);
//   };
//
// Values that may be absent: records behind std::shared_ptr (null is absent), and lists, maps and
// bytes behind std::optional (nullopt is absent, an engaged empty container is empty).
//
// Thread-safe: Types are built on first use (function-local statics) and never change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace mesh::macro {

class Any;

// Bytes: raw octets. Absent bytes are std::optional<Bytes>.
using Bytes = std::string;

enum class Kind : uint8_t {
  kAny,  // a value of any type (Any)
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kBytes,
  kList,      // std::vector<E>
  kMap,       // std::map<K, V>, keys in order
  kRecord,    // a struct with kFields
  kNullable,  // std::optional<T> or std::shared_ptr<T>: absent or a T
};

inline constexpr int32_t kNoIndex = INT32_MIN;

// Field flags.
enum FieldFlag : uint32_t {
  kEmbedded = 1u << 0,    // a record whose fields stand inline in JSON and XML
  kOmitEmpty = 1u << 1,   // left out of JSON when empty
  kJsonOnly = 1u << 2,    // the key is a JSON key only; other codecs use their default names
  kNoKeys = 1u << 3,      // no serial keys: the field name serves as key
};

struct Type;

// One field of a record, type-erased.
struct FieldInfo {
  std::string_view name;     // the field's name in the record, e.g. "NodeId"
  std::string_view key;      // the serial key, e.g. "node_id"; empty when none
  int32_t index;             // the binary field number; kNoIndex: its 0-based position
  uint32_t flags;
  std::string_view comment;  // written above the key by codecs that write comments
  const Type* (*type)();     // the field's type (a function, so records may refer to themselves)
  void* (*get)(void* record);
  const void* (*cget)(const void* record);
};

// Operations on a value of a type, through an untyped pointer to it.
struct Type {
  Kind kind;
  std::string name;  // documented form: "int8", "string", "[]string", "map[string]string",
                     // "types.Location", "*types.Location"
  const Type* elem = nullptr;  // list element, map value, nullable target
  const Type* key = nullptr;   // map key
  std::vector<FieldInfo> fields;  // records

  std::shared_ptr<void> (*make)() = nullptr;           // a new zero value
  void (*copy)(void* dst, const void* src) = nullptr;  // assignment

  // Lists.
  size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;  // appends a zero element and gives it
  void (*clear)(void*) = nullptr;    // lists and maps
  // Maps: visit in key order; emplace gives the value slot of a key (made zero when new).
  void (*visit)(const void*, void* ctx, void (*fn)(void* ctx, const void* k, const void* v)) = nullptr;
  void* (*emplace)(void*, const void* k) = nullptr;
  // Nullables.
  bool (*has)(const void*) = nullptr;
  void* (*engage)(void*) = nullptr;  // makes the value present (zero when it was absent), gives it
  const void* (*deref)(const void*) = nullptr;
  void (*reset)(void*) = nullptr;
  bool pointer = false;  // a nullable record handle (named "*T")
};

template <class T>
const Type* TypeOf();

// Declares one field of a record.
template <auto Member>
struct Field;
template <class R, class F, F R::*Member>
struct Field<Member> {
  using Record = R;
  using Value = F;
  std::string_view name;
  std::string_view key;
  int32_t index = kNoIndex;
  uint32_t flags = 0;
  std::string_view comment;

  constexpr Field(std::string_view n, std::string_view k = {}, int32_t i = kNoIndex, uint32_t f = 0)
      : name(n), key(k), index(i), flags(f) {}
  constexpr Field Comment(std::string_view c) const {
    Field copy = *this;
    copy.comment = c;
    return copy;
  }
  constexpr Field Flags(uint32_t f) const {
    Field copy = *this;
    copy.flags |= f;
    return copy;
  }
  FieldInfo Info() const {
    return FieldInfo{name,
                     key,
                     index,
                     flags,
                     comment,
                     &TypeOf<F>,
                     [](void* r) -> void* { return &(static_cast<R*>(r)->*Member); },
                     [](const void* r) -> const void* { return &(static_cast<const R*>(r)->*Member); }};
  }
};

namespace internal {

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::kFields)>> : std::true_type {};

template <class T>
struct Traits;  // specialised below

template <class T>
void FillCommon(Type& t) {
  t.make = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
  t.copy = [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); };
}

template <class T>
std::string RecordName() {
  return std::string(T::kTypeName);
}

template <class T>
Type* Build();

}  // namespace internal

template <class T>
const Type* TypeOf() {
  static const Type* type = internal::Build<std::remove_cv_t<T>>();
  return type;
}

namespace internal {

template <class T>
Type* Build() {
  auto* t = new Type{};
  if constexpr (std::is_same_v<T, bool>) {
    t->kind = Kind::kBool, t->name = "bool";
  } else if constexpr (std::is_same_v<T, int8_t>) {
    t->kind = Kind::kInt8, t->name = "int8";
  } else if constexpr (std::is_same_v<T, int16_t>) {
    t->kind = Kind::kInt16, t->name = "int16";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    t->kind = Kind::kInt32, t->name = "int32";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    t->kind = Kind::kInt64, t->name = "int64";
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    t->kind = Kind::kUint8, t->name = "uint8";
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    t->kind = Kind::kUint16, t->name = "uint16";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    t->kind = Kind::kUint32, t->name = "uint32";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    t->kind = Kind::kUint64, t->name = "uint64";
  } else if constexpr (std::is_same_v<T, float>) {
    t->kind = Kind::kFloat32, t->name = "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    t->kind = Kind::kFloat64, t->name = "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    t->kind = Kind::kString, t->name = "string";
  } else if constexpr (std::is_same_v<T, Any>) {
    t->kind = Kind::kAny, t->name = "interface {}";
  } else if constexpr (IsRecord<T>::value) {
    t->kind = Kind::kRecord, t->name = RecordName<T>();
    std::apply([&](const auto&... f) { (t->fields.push_back(f.Info()), ...); }, T::kFields);
  } else {
    Traits<T>::Fill(*t);
    return t;
  }
  FillCommon<T>(*t);
  return t;
}

template <class E>
struct Traits<std::vector<E>> {
  using T = std::vector<E>;
  static void Fill(Type& t) {
    t.kind = Kind::kList;
    t.elem = TypeOf<E>();
    t.name = "[]" + t.elem->name;
    FillCommon<T>(t);
    t.size = [](const void* v) { return static_cast<const T*>(v)->size(); };
    t.at = [](const void* v, size_t i) -> const void* { return &(*static_cast<const T*>(v))[i]; };
    t.append = [](void* v) -> void* { return &static_cast<T*>(v)->emplace_back(); };
    t.clear = [](void* v) { static_cast<T*>(v)->clear(); };
  }
};

template <class K, class V>
struct Traits<std::map<K, V>> {
  using T = std::map<K, V>;
  static void Fill(Type& t) {
    t.kind = Kind::kMap;
    t.key = TypeOf<K>();
    t.elem = TypeOf<V>();
    t.name = "map[" + t.key->name + "]" + t.elem->name;
    FillCommon<T>(t);
    t.size = [](const void* v) { return static_cast<const T*>(v)->size(); };
    t.clear = [](void* v) { static_cast<T*>(v)->clear(); };
    t.visit = [](const void* v, void* ctx, void (*fn)(void*, const void*, const void*)) {
      for (const auto& [k, val] : *static_cast<const T*>(v)) fn(ctx, &k, &val);
    };
    t.emplace = [](void* v, const void* k) -> void* { return &(*static_cast<T*>(v))[*static_cast<const K*>(k)]; };
  }
};

template <class E>
struct Traits<std::optional<E>> {
  using T = std::optional<E>;
  static void Fill(Type& t) {
    t.kind = Kind::kNullable;
    t.elem = TypeOf<E>();
    t.name = t.elem->name;
    FillCommon<T>(t);
    t.has = [](const void* v) { return static_cast<const T*>(v)->has_value(); };
    t.engage = [](void* v) -> void* {
      T* o = static_cast<T*>(v);
      if (!o->has_value()) o->emplace();
      return &**o;
    };
    t.deref = [](const void* v) -> const void* { return &**static_cast<const T*>(v); };
    t.reset = [](void* v) { static_cast<T*>(v)->reset(); };
  }
};

template <class E>
struct Traits<std::shared_ptr<E>> {
  using T = std::shared_ptr<E>;
  static void Fill(Type& t) {
    t.kind = Kind::kNullable;
    t.pointer = true;
    t.elem = TypeOf<E>();
    t.name = "*" + t.elem->name;
    FillCommon<T>(t);
    t.has = [](const void* v) { return static_cast<bool>(*static_cast<const T*>(v)); };
    t.engage = [](void* v) -> void* {
      T* p = static_cast<T*>(v);
      if (!*p) *p = std::make_shared<E>();
      return p->get();
    };
    t.deref = [](const void* v) -> const void* { return static_cast<const T*>(v)->get(); };
    t.reset = [](void* v) { static_cast<T*>(v)->reset(); };
  }
};

}  // namespace internal
}  // namespace mesh::macro
