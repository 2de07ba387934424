// How TypeOf<T>() derives the description of a type: the traits that classify T (records, hooks,
// containers, references, generated messages) and the builder that fills a Type from them.
//
// Internal to mesh/macro/type.h, which includes it; nothing else names these.
//
// Thread-safe: Build runs once per type, from TypeOf's function-local static.
#pragma once

#include "mesh/macro/type.h"

namespace mesh::macro::internal {

// A type is a record as soon as T::kFields is a valid name. Build tests this before the wrapper,
// message and container forms, so a type that declares both kFields and kValue is described by its
// fields.
template <class T>
concept IsRecord = requires {
  T::kFields;
};

template <class T>
concept HasTypeName = requires {
  T::kTypeName;
};

// kValue is expected to be a pointer to a data member: Build takes the wrapped type from it
// through MemberOf and applies it with ->* to reach the value.
template <class T>
concept HasValueMember = requires {
  T::kValue;
};

template <class T>
concept JsonWriterPlain = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<std::string>;
};
// Kept apart from the plain form so that a writer's own error reaches the caller; FillHooks tests
// this form first.
template <class T>
concept JsonWriterResult = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<cause::Result<std::string>>;
};
template <class T>
concept JsonReader = requires(T& v, std::string_view raw) {
  { v.UnmarshalJSON(raw) } -> std::same_as<cause::Error>;
};
// Both directions are required together: a type that has MarshalXML but no matching UnmarshalXML
// gets neither XML hook. TextHooks follows the same rule, while JSON reading and writing are
// detected separately.
template <class T>
concept XmlHooks = requires(const T& c, T& m, pugi::xml_node& out, const pugi::xml_node& in) {
  { c.MarshalXML(out) } -> std::same_as<cause::Error>;
  { m.UnmarshalXML(in) } -> std::same_as<cause::Error>;
};
template <class T>
concept TextHooks = requires(const T& c, T& m, std::string_view text) {
  { c.MarshalText() } -> std::same_as<cause::Result<std::string>>;
  { m.UnmarshalText(text) } -> std::same_as<cause::Error>;
};
// Messages are recognised by the shape of these calls, with exact return types, not by a base
// class.
template <class T>
concept ProtoMessage = requires(const T& c, T& m, std::string* s, const void* data, int n) {
  { c.SerializeToString(s) } -> std::same_as<bool>;
  { m.ParseFromArray(data, n) } -> std::same_as<bool>;
  { c.ByteSizeLong() } -> std::same_as<size_t>;
  c.GetDescriptor();
  T::descriptor();
};

template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

// std::is_base_of_v also holds for a class and itself, so a plain std::map<K, V> passes too; Build
// excludes it with IsStdMap. A std::map with its own comparator or allocator does not pass,
// because it is a different class from std::map<K, V>.
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::is_base_of_v<std::map<typename T::key_type, typename T::mapped_type>, T>;

// The primary template stays undefined, so Traits<T>::Self is ill-formed for an unsupported type
// and Build's requires test is simply false. Fill takes the concrete type as its own parameter: a
// class derived from a map reuses the map's operations while the casts still name the derived
// class.
template <class T>
struct Traits;  // containers, specialised below

// An interface (an abstract class) has no values of its own: only references to it are carried.
template <class T>
void FillCommon(Type& t) {
  if constexpr (!std::is_abstract_v<T>) {
    t.make = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
    // Assigns over an existing object: d must already point to a constructed T, for example one
    // from make.
    t.copy = [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); };
    t.zero = [](void* d) { *static_cast<T*>(d) = T(); };
  }
}

template <class T>
void FillHooks(Type& t) {
  // The order matters where a result type also converts to a string: the plain branch would then
  // drop the error. A plain writer is wrapped in a Result with an empty error, so callers handle
  // one signature.
  if constexpr (JsonWriterResult<T>) {
    t.json_write = [](const void* v) { return static_cast<const T*>(v)->MarshalJSON(); };
  } else if constexpr (JsonWriterPlain<T>) {
    t.json_write = [](const void* v) {
      return cause::Result<std::string>{std::string(static_cast<const T*>(v)->MarshalJSON()), {}};
    };
  }
  if constexpr (JsonReader<T>) {
    t.json_read = [](void* v, std::string_view raw) { return static_cast<T*>(v)->UnmarshalJSON(raw); };
  }
  if constexpr (XmlHooks<T>) {
    t.xml_write = [](const void* v, pugi::xml_node& n) { return static_cast<const T*>(v)->MarshalXML(n); };
    t.xml_read = [](void* v, const pugi::xml_node& n) { return static_cast<T*>(v)->UnmarshalXML(n); };
  }
  if constexpr (TextHooks<T>) {
    t.text_write = [](const void* v) { return static_cast<const T*>(v)->MarshalText(); };
    t.text_read = [](void* v, std::string_view text) { return static_cast<T*>(v)->UnmarshalText(text); };
  }
  if constexpr (std::is_class_v<T> && std::is_base_of_v<Parameters, T>) {
    // The cast goes through T* first, and the conversion to Parameters* then adjusts the address
    // if that base is not at the start of T. Casting the void* straight to the base would skip the
    // adjustment. The Returns hook below relies on the same step.
    t.parameters = [](void* v) -> Parameters* { return static_cast<T*>(v); };
  }
  if constexpr (std::is_class_v<T> && std::is_base_of_v<Returns, T>) {
    t.returns = [](void* v) -> Returns* { return static_cast<T*>(v); };
  }
}

// Chooses by signedness and size, not by type name, so where long and long long are both 8 bytes
// they both give kInt64. The last branch of each half takes every remaining size, which is why
// Build first asserts at most 8 bytes.
template <class T>
constexpr Kind IntegerKind() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return Kind::kInt8;
    else if constexpr (sizeof(T) == 2)
      return Kind::kInt16;
    else if constexpr (sizeof(T) == 4)
      return Kind::kInt32;
    else
      return Kind::kInt64;
  } else {
    if constexpr (sizeof(T) == 1)
      return Kind::kUint8;
    else if constexpr (sizeof(T) == 2)
      return Kind::kUint16;
    else if constexpr (sizeof(T) == 4)
      return Kind::kUint32;
    else
      return Kind::kUint64;
  }
}

// Names of the scalar kinds.
inline const char* KindName(Kind k) {
  switch (k) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    // The other kinds are named by Build or by a Fill before this fallback is consulted.
    default:
      return "";
  }
}

template <class M>
struct MemberOf;
// Splits a pointer to member into its class R and member type F: for int64_t Rec::*, Value is
// int64_t. The pattern does not match a const pointer object, so Build strips the const of a
// constexpr kValue first.
template <class R, class F>
struct MemberOf<F R::*> {
  using Value = F;
};

// The first matching branch decides the kind, so the order of the tests is part of the contract.
// The Type is allocated here and handed over as a raw pointer; nothing in Build frees it, and
// descriptions of containers keep pointers to those of their elements.
template <class T>
Type* Build() {
  auto* t = new Type{};
  // Must come before the integral test, since std::is_integral_v<bool> is true and bool would
  // otherwise become an 8-bit integer.
  if constexpr (std::is_same_v<T, bool>) {
    t->kind = Kind::kBool;
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) <= 8, "integers of at most 64 bits");
    t->kind = IntegerKind<T>();
  } else if constexpr (std::is_same_v<T, float>) {
    t->kind = Kind::kFloat32;
  } else if constexpr (std::is_same_v<T, double>) {
    t->kind = Kind::kFloat64;
  } else if constexpr (std::is_same_v<T, std::string>) {
    t->kind = Kind::kString;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    t->kind = Kind::kBytes, t->name = "[]uint8";
  } else if constexpr (std::is_same_v<T, Any>) {
    t->kind = Kind::kAny, t->name = "interface {}";
  } else if constexpr (IsRecord<T>) {
    static_assert(HasTypeName<T>, "a record declares kTypeName");
    t->kind = Kind::kRecord, t->name = std::string(T::kTypeName);
    // Info is given a live instance of the record, so a record must be default constructible. The
    // instance is gone when this branch ends. The comma fold runs left to right, which keeps
    // t->fields in the order of kFields.
    auto probe = std::make_unique<T>();
    std::apply([&](const auto&... f) { (t->fields.push_back(f.Info(*probe)), ...); }, T::kFields);
  } else if constexpr (HasValueMember<T>) {
    static_assert(HasTypeName<T>, "a wrapper declares kTypeName");
    using M = typename MemberOf<std::remove_cv_t<decltype(T::kValue)>>::Value;
    t->kind = Kind::kWrapper, t->name = std::string(T::kTypeName);
    t->elem = TypeOf<M>();
    // Applying the member pointer gives the address of the wrapped value inside the wrapper, so a
    // caller can go on with elem's functions on the same storage, without a copy.
    t->deref = [](const void* v) -> const void* { return &(static_cast<const T*>(v)->*T::kValue); };
    t->mderef = [](void* v) -> void* { return &(static_cast<T*>(v)->*T::kValue); };
  } else if constexpr (ProtoMessage<T>) {
    // The name is the full protobuf name behind a star: a message a.b.C is called "*a.b.C".
    t->kind = Kind::kMessage, t->name = "*" + std::string(T::descriptor()->full_name());
    t->message_size = [](const void* v) { return static_cast<const T*>(v)->ByteSizeLong(); };
    t->message_write = [](const void* v, std::string* out) {
      return static_cast<const T*>(v)->SerializeToString(out);
    };
    t->message_read = [](void* v, std::string_view b) {
      return static_cast<T*>(v)->ParseFromArray(b.data(), static_cast<int>(b.size()));
    };
  } else if constexpr (MapLike<T> && !IsStdMap<T>::value) {
    // Fill sets a structural name such as "map[string]int64"; a kTypeName on the derived class
    // then replaces it, so this order must stay.
    Traits<std::map<typename T::key_type, typename T::mapped_type>>::template Fill<T>(*t);
    if constexpr (HasTypeName<T>) t->name = std::string(T::kTypeName);
  } else if constexpr (requires { typename Traits<T>::Self; }) {
    // Specialisations match exact types. A class derived from std::vector does not reach this
    // branch; with a kTypeName it becomes opaque below.
    Traits<T>::template Fill<T>(*t);
  } else if constexpr (HasTypeName<T>) {
    t->kind = Kind::kOpaque, t->name = std::string(T::kTypeName);
  } else {
    // The condition depends on T so that it fails when this branch is instantiated for an
    // unsupported type, not when the template is parsed.
    static_assert(sizeof(T) == 0, "no description for this type: give it kFields or kTypeName");
  }
  // Fills in the scalar names and leaves a name set earlier alone: nanoseconds have kind kInt64
  // but stay "time.Duration".
  if (t->name.empty()) t->name = KindName(t->kind);
  FillCommon<T>(*t);
  // Hooks do not depend on the kind chosen above, so a record or a wrapper can have them as well.
  if constexpr (std::is_class_v<T>) FillHooks<T>(*t);
  return t;
}

template <class E>
struct Traits<std::vector<E>> {
  using Self = std::vector<E>;
  // std::vector<bool> packs its elements into bits, so operator[] yields a proxy and there is no
  // element address for at and mat to return.
  static_assert(!std::is_same_v<E, bool>, "use std::vector<int8_t> or a list of records");
  template <class T>
  static void Fill(Type& t) {
    t.kind = Kind::kList;
    t.elem = TypeOf<E>();
    // Built from the element's finished name, so nesting composes: a vector of vectors of int64_t
    // is "[][]int64".
    t.name = "[]" + t.elem->name;
    t.size = [](const void* v) { return static_cast<const T*>(v)->size(); };
    // The index is not checked; it must be below size.
    t.at = [](const void* v, size_t i) -> const void* { return &(*static_cast<const T*>(v))[i]; };
    t.mat = [](void* v, size_t i) -> void* { return &(*static_cast<T*>(v))[i]; };
    // Adds a default-constructed element and returns its address for the caller to fill. Growth
    // may move the elements, so addresses obtained earlier from at, mat or append can dangle
    // unless enough was reserved.
    t.append = [](void* v) -> void* { return &static_cast<T*>(v)->emplace_back(); };
    // Removes the last element, such as one just appended; the list must not be empty.
    t.pop = [](void* v) { static_cast<T*>(v)->pop_back(); };
    t.reserve = [](void* v, size_t n) { static_cast<T*>(v)->reserve(n); };
    t.clear = [](void* v) { static_cast<T*>(v)->clear(); };
  }
};

template <class K, class V>
struct Traits<std::map<K, V>> {
  using Self = std::map<K, V>;
  template <class T>
  static void Fill(Type& t) {
    t.kind = Kind::kMap;
    t.key = TypeOf<K>();
    t.elem = TypeOf<V>();
    t.name = "map[" + t.key->name + "]" + t.elem->name;
    t.size = [](const void* v) { return static_cast<const T*>(v)->size(); };
    t.clear = [](void* v) { static_cast<T*>(v)->clear(); };
    // Calls fn once per entry in key order. The callback is a plain function pointer, so the
    // caller's state travels through ctx.
    t.visit = [](const void* v, void* ctx, void (*fn)(void*, const void*, const void*)) {
      for (const auto& [k, val] : *static_cast<const T*>(v)) fn(ctx, &k, &val);
    };
    // Returns the value slot for the key: an existing value is kept, and a missing one is inserted
    // default-constructed. By contrast, put overwrites the value of a key already present.
    t.emplace = [](void* v, const void* k) -> void* {
      return &(*static_cast<T*>(v))[*static_cast<const K*>(k)];
    };
    t.put = [](void* v, const void* k, const void* val) {
      static_cast<T*>(v)->insert_or_assign(*static_cast<const K*>(k), *static_cast<const V*>(val));
    };
  }
};

template <size_t N>
struct Traits<std::array<uint8_t, N>> {
  using Self = std::array<uint8_t, N>;
  template <class T>
  static void Fill(Type& t) {
    t.kind = Kind::kByteArray;
    t.length = N;
    // An array of 16 bytes is named "[16]uint8". No element functions are set; the kind and length
    // describe it.
    t.name = "[" + std::to_string(N) + "]uint8";
  }
};

template <class E>
struct Traits<std::optional<E>> {
  using Self = std::optional<E>;
  template <class T>
  static void Fill(Type& t) {
    t.kind = Kind::kNullable;
    t.elem = TypeOf<E>();
    Kind k = t.elem->kind;
    // Lists, maps and bytes keep their plain name when optional, while other types become
    // pointers: optional<int64_t> is "*int64", but optional<vector<int64_t>> is "[]int64", the
    // same name as the bare vector.
    t.pointer = !(k == Kind::kList || k == Kind::kMap || k == Kind::kBytes);
    t.name = t.pointer ? "*" + t.elem->name : t.elem->name;
    t.has = [](const void* v) { return static_cast<const T*>(v)->has_value(); };
    t.engage = [](void* v) -> void* {
      T* o = static_cast<T*>(v);
      // A value already present is kept, so engaging twice does not reset it.
      if (!o->has_value()) o->emplace();
      return &**o;
    };
    // Valid once has returns true; dereferencing an empty optional is undefined.
    t.deref = [](const void* v) -> const void* { return &**static_cast<const T*>(v); };
    t.reset = [](void* v) { static_cast<T*>(v)->reset(); };
  }
};

// A span of time as an interface operation takes it: a signed 64-bit count of nanoseconds, read
// and written as that integer (the count is the duration's only member).
template <>
struct Traits<std::chrono::nanoseconds> {
  using Self = std::chrono::nanoseconds;
  // The kind chosen below lets the storage be handled as an int64_t. Equal size and standard
  // layout make the address of the duration also the address of its count.
  static_assert(std::is_same_v<Self::rep, int64_t> && sizeof(Self) == sizeof(int64_t) &&
                std::is_standard_layout_v<Self>);
  template <class T>
  static void Fill(Type& t) {
    t.kind = Kind::kInt64;
    t.name = "time.Duration";
  }
};

// A reference to an interface (an abstract class) is carried, compared and copied, but no codec
// reads or writes one: it is opaque.
template <class E>
requires std::is_abstract_v<E>
struct Traits<std::shared_ptr<E>> {
  using Self = std::shared_ptr<E>;
  template <class T>
  static void Fill(Type& t) {
    // The constraint makes this the preferred match for an abstract E, for which the general
    // form's make_shared<E> would not compile. FillCommon still supplies copy, which shares the
    // referenced object.
    t.kind = Kind::kOpaque;
    t.name = "*" + std::string(E::kTypeName);
  }
};

template <class E>
struct Traits<std::shared_ptr<E>> {
  using Self = std::shared_ptr<E>;
  template <class T>
  static void Fill(Type& t) {
    t.kind = Kind::kNullable;
    // True for every element kind, unlike std::optional: shared_ptr<vector<int64_t>> is named
    // "*[]int64".
    t.pointer = true;
    t.elem = TypeOf<E>();
    t.name = "*" + t.elem->name;
    t.has = [](const void* v) { return static_cast<bool>(*static_cast<const T*>(v)); };
    t.engage = [](void* v) -> void* {
      T* p = static_cast<T*>(v);
      // Creates an object if the pointer is empty; otherwise the existing one is returned, and
      // writes through it are seen by every other holder.
      if (!*p) *p = std::make_shared<E>();
      return p->get();
    };
    // An empty pointer yields null here, where the optional's deref may not be called at all.
    t.deref = [](const void* v) -> const void* { return static_cast<const T*>(v)->get(); };
    t.reset = [](void* v) { static_cast<T*>(v)->reset(); };
  }
};

}  // namespace mesh::macro::internal
