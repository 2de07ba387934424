// Run-time descriptions of the system's value types, derived at compile time from one declaration.
//
// Every record is a plain struct with public fields, a type name and one constexpr field table,
// `kFields`, built with Field(...). TypeOf<T>() derives a Type from it (and from the standard
// containers that hold values), once per type. Codecs, envelopes and proxies walk Types; no codec
// has per-record code. Field tables keep declaration order, which is the order records are
// written in.
//
//   struct Location {
//     static constexpr std::string_view kTypeName = "types.Location";
//     Principal Principal;  // embedded: its fields stand inline in JSON and XML
//     std::string IP;
//     ...
//     static constexpr auto kFields = std::make_tuple(
//         Field<&Location::Principal>("Principal").Flags(kEmbedded),  // no index: position 0
//         Field<&Location::IP>("IP", "ip", 10).Comment("IP address"), ...);
//   };
//
// A field has a name, a serial key (one key for JSON, XML and YAML unless its flags say
// otherwise), an `index` (the binary field number; without one the field's 0-based position),
// a comment (written above the member by the TOML codec) and flags (FieldFlag).
//
// Absent versus empty:
//   - records that may be absent are held by std::shared_ptr<R> (null is absent) or
//     std::optional<R>; scalars that may be absent by std::optional<T>;
//   - lists and maps that may be absent are std::optional<std::vector<E>> / std::optional<std::map<K,
//     V>> (nullopt is absent, an engaged empty container is empty); a plain container is never
//     absent;
//   - Bytes has its own null state: a default Bytes is absent, any assigned value (even "") is
//     present.
//
// Type names (Type::name) follow one documented form, the one error texts show: "bool", "int8" ...
// "int64", "uint8" ... "uint64", "float32", "float64", "string", "[]uint8" (Bytes), "[4]uint8"
// (std::array<uint8_t, 4>), "[]E", "map[K]V", "interface {}" (Any), "time.Duration"
// (std::chrono::nanoseconds: every codec writes its signed 64-bit count), the record's kTypeName
// ("types.Location"), and "*" before the target's name for a reference (std::shared_ptr<R>, or
// std::optional of a record or scalar): "*types.Location". An optional container keeps its
// container's name.
//
// Per-type hooks, found on the type itself:
//   - JSON: `std::string MarshalJSON() const` (or returning cause::Result<std::string>) and
//     `cause::Error UnmarshalJSON(std::string_view raw)`; raw is the whole JSON token as text
//     ("null", "1700000000000", "\"quoted\"" with its quotes). Time and Duration use these.
//   - XML: `cause::Error MarshalXML(pugi::xml_node& start) const` and
//     `cause::Error UnmarshalXML(const pugi::xml_node& start)` (MapAny).
//   - Text: `cause::Result<std::string> MarshalText() const` and
//     `cause::Error UnmarshalText(std::string_view text)` make the YAML, TOML and XML codecs write
//     the type as that one text (a Time as its RFC 3339 text).
//   - Surrogate: `static constexpr auto kValue = &T::Member;` makes every codec without a hook of
//     its own write T as that one member (a Duration as its int64 nanoseconds).
//   - Generated Protocol Buffers messages are recognised by their runtime API (Kind::kMessage).
//   - Records that implement macro::Parameters or macro::Returns are reachable as envelopes.
//   - A type with kTypeName and none of the above is opaque (Kind::kOpaque): carried by Any,
//     written by no codec. So is a reference to an interface (std::shared_ptr of an abstract
//     class), named "*" and the interface's kTypeName.
//
// Thread-safe: Types are built on first use (function-local statics) and never change.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "mesh/cause/error.h"

namespace pugi {
class xml_node;
}

namespace mesh::macro {

class Any;
class Parameters;
class Returns;

// Raw octets with a null state. A default Bytes is absent ("nil"); constructing or assigning from
// any text, the empty text included, makes it present. Otherwise it is a std::string.
class Bytes : public std::string {
 public:
  Bytes() = default;
  Bytes(const std::string& s) : std::string(s), present_(true) {}        // NOLINT: implicit
  Bytes(std::string&& s) : std::string(std::move(s)), present_(true) {}  // NOLINT: implicit
  Bytes(std::string_view s) : std::string(s), present_(true) {}          // NOLINT: implicit
  Bytes(const char* s) : std::string(s), present_(true) {}               // NOLINT: implicit
  Bytes(const char* s, size_t n) : std::string(s, n), present_(true) {}
  Bytes(const Bytes&) = default;
  Bytes(Bytes&&) noexcept = default;
  Bytes& operator=(const Bytes&) = default;
  Bytes& operator=(Bytes&&) noexcept = default;
  Bytes& operator=(std::string_view s) {
    assign(s);
    present_ = true;
    return *this;
  }
  Bytes& operator=(const char* s) { return *this = std::string_view(s); }
  Bytes& operator=(const std::string& s) { return *this = std::string_view(s); }

  // Absent: never given a value (or reset) and holding nothing.
  bool IsNull() const { return !present_ && empty(); }
  void SetNull() {
    clear();
    present_ = false;
  }
  // Present, possibly empty.
  void SetPresent() { present_ = true; }
  const std::string& str() const { return *this; }

 private:
  bool present_ = false;
};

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
  kBytes,      // Bytes
  kByteArray,  // std::array<uint8_t, N>
  kList,       // std::vector<E>
  kMap,        // std::map<K, V> (or a type derived from one), keys in order
  kRecord,     // a struct with kFields
  kNullable,   // std::optional<T> or std::shared_ptr<T>: absent or a T
  kWrapper,    // a type written as one member (kValue) by codecs without a hook for it
  kMessage,    // a generated Protocol Buffers message
  kOpaque,     // a named type no codec writes
};

inline constexpr int32_t kNoIndex = INT32_MIN;

// Field flags.
enum FieldFlag : uint32_t {
  kEmbedded = 1u << 0,    // a record whose fields stand inline in JSON and XML, nested in YAML
  kOmitEmpty = 1u << 1,   // left out of JSON when empty (false, 0, "", absent, no elements)
  kJsonOnly = 1u << 2,    // the key is a JSON key only; other codecs use their default names
  kNoKeys = 1u << 3,      // no serial keys: the field name serves as key
  kLowerCamel = 1u << 4,  // without a key, the JSON key is the field name with a lower-case first
                          // letter ("ExpireAt" gives "expireAt")
};

struct Type;

// One field of a record, type-erased.
struct FieldInfo {
  std::string_view name;  // the field's name in the record, e.g. "NodeId"
  std::string_view key;   // the serial key as declared, e.g. "node_id"; empty when none
  int32_t index;          // the binary field number as declared; kNoIndex: none
  uint32_t flags;
  std::string_view comment;  // written above the member by codecs that write comments
  const Type* (*type)();     // the field's type (a function, so records may refer to themselves)
  size_t offset;             // where the field sits inside the record
  // Keys per format, resolved from key, name and flags.
  std::string json_key;  // key, else the name (lower camel with kLowerCamel)
  std::string xml_key;   // key unless kJsonOnly/kNoKeys, else the name
  std::string yaml_key;  // key unless kJsonOnly/kNoKeys, else the name in lower case
  std::string toml_key;  // always the name: no record carries TOML keys
  // Extra annotations in the conventional `name:"value" name:"value"` form, read by TagValue;
  // the HTTP form binding reads "form", "time_format", "time_utc" and "time_location".
  std::string_view tag;

  bool embedded() const { return flags & kEmbedded; }
  bool omit_empty() const { return flags & kOmitEmpty; }
  void* Get(void* record) const { return static_cast<char*>(record) + offset; }
  const void* Get(const void* record) const { return static_cast<const char*>(record) + offset; }
};

// Operations on a value of a type, through an untyped pointer to it.
struct Type {
  Kind kind = Kind::kOpaque;
  std::string name;               // documented form, see above
  const Type* elem = nullptr;     // list element, map value, nullable target, wrapped member
  const Type* key = nullptr;      // map key
  std::vector<FieldInfo> fields;  // records
  size_t length = 0;              // byte arrays
  bool pointer = false;           // nullable: a reference (*T); false: an optional container

  std::shared_ptr<void> (*make)() = nullptr;           // a new zero value
  void (*copy)(void* dst, const void* src) = nullptr;  // assignment
  void (*zero)(void*) = nullptr;                       // assigns the zero value

  // Lists.
  size_t (*size)(const void*) = nullptr;  // lists and maps
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*mat)(void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;  // appends a zero element and gives it
  void (*pop)(void*) = nullptr;      // removes the last element
  void (*reserve)(void*, size_t) = nullptr;
  void (*clear)(void*) = nullptr;  // lists and maps
  // Maps: visit in key order; emplace gives the value slot of a key (made zero when new); put
  // assigns a copy of value under key.
  void (*visit)(const void*, void* ctx, void (*fn)(void* ctx, const void* k, const void* v)) = nullptr;
  void* (*emplace)(void*, const void* k) = nullptr;
  void (*put)(void*, const void* k, const void* v) = nullptr;
  // Nullables and wrappers.
  bool (*has)(const void*) = nullptr;
  void* (*engage)(void*) = nullptr;             // makes the value present (zero when it was absent), gives it
  const void* (*deref)(const void*) = nullptr;  // the target, or the wrapped member
  void* (*mderef)(void*) = nullptr;             // the same, writable (wrappers)
  void (*reset)(void*) = nullptr;

  // Hooks.
  cause::Result<std::string> (*json_write)(const void*) = nullptr;
  cause::Error (*json_read)(void*, std::string_view raw) = nullptr;
  cause::Error (*xml_write)(const void*, pugi::xml_node& start) = nullptr;
  cause::Error (*xml_read)(void*, const pugi::xml_node& start) = nullptr;
  cause::Result<std::string> (*text_write)(const void*) = nullptr;
  cause::Error (*text_read)(void*, std::string_view text) = nullptr;
  // Generated messages.
  size_t (*message_size)(const void*) = nullptr;
  bool (*message_write)(const void*, std::string* out) = nullptr;
  bool (*message_read)(void*, std::string_view bytes) = nullptr;
  // Envelopes: the object as macro::Parameters / macro::Returns, or null.
  Parameters* (*parameters)(void*) = nullptr;
  Returns* (*returns)(void*) = nullptr;

  // What codecs derive from the type (their plans and descriptions), one slot per codec: filled
  // once, the first value stored stays (see CacheSlot).
  mutable std::atomic<const void*> cache[4] = {};

  bool IsRecord() const { return kind == Kind::kRecord; }
  // The type with every level of reference removed.
  const Type* Origin() const {
    const Type* t = this;
    while (t->kind == Kind::kNullable) t = t->elem;
    return t;
  }
};

// Whether a boolean, number or text is its type's zero (false, 0, the empty text); false for a
// value of any other kind.
inline bool IsZeroScalar(const Type* t, const void* v) {
  switch (t->kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(v);
    case Kind::kInt8:
      return *static_cast<const int8_t*>(v) == 0;
    case Kind::kInt16:
      return *static_cast<const int16_t*>(v) == 0;
    case Kind::kInt32:
      return *static_cast<const int32_t*>(v) == 0;
    case Kind::kInt64:
      return *static_cast<const int64_t*>(v) == 0;
    case Kind::kUint8:
      return *static_cast<const uint8_t*>(v) == 0;
    case Kind::kUint16:
      return *static_cast<const uint16_t*>(v) == 0;
    case Kind::kUint32:
      return *static_cast<const uint32_t*>(v) == 0;
    case Kind::kUint64:
      return *static_cast<const uint64_t*>(v) == 0;
    case Kind::kFloat32:
      return *static_cast<const float*>(v) == 0;
    case Kind::kFloat64:
      return *static_cast<const double*>(v) == 0;
    case Kind::kString:
      return static_cast<const std::string*>(v)->empty();
    default:
      return false;
  }
}

template <class T>
const Type* TypeOf();

// Cache slots of Type::cache.
enum CacheSlot : int { kJsonSlot = 0, kProtoSlot = 1, kYamlSlot = 2, kSpareSlot = 3 };

// The value cached in slot of t, made by make() on a miss. When two tasks fill one slot at once,
// the first stored stays (the other's value is handed to drop) and both use it.
template <class V, class Make>
const V* Cached(const Type* t, CacheSlot slot, Make make) {
  const void* have = t->cache[slot].load(std::memory_order_acquire);
  if (have) return static_cast<const V*>(have);
  const V* made = make();
  const void* expected = nullptr;
  if (t->cache[slot].compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  delete made;
  return static_cast<const V*>(expected);
}

// "NodeId" -> "nodeId".
inline std::string LowerCamel(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
// "NodeId" -> "nodeid".
inline std::string LowerCase(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

namespace internal {
inline void ResolveKeys(FieldInfo& f) {
  bool keyed = !f.key.empty() && !(f.flags & kNoKeys);
  if (keyed) {
    f.json_key = std::string(f.key);
  } else if (f.flags & kLowerCamel) {
    f.json_key = LowerCamel(f.name);
  } else {
    f.json_key = std::string(f.name);
  }
  bool shared = keyed && !(f.flags & kJsonOnly);
  f.xml_key = shared ? std::string(f.key) : std::string(f.name);
  f.yaml_key = shared ? std::string(f.key) : LowerCase(f.name);
  f.toml_key = std::string(f.name);
}
}  // namespace internal

// The value under name in a field's tag (`form:"name,default=1" time_format:"unix"`), and
// whether the name is present.
inline bool TagValue(std::string_view tag, std::string_view name, std::string_view& value) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    size_t colon = tag.find(':');
    if (colon == std::string_view::npos || colon + 1 >= tag.size() || tag[colon + 1] != '"') return false;
    std::string_view key = tag.substr(0, colon);
    size_t close = tag.find('"', colon + 2);
    if (close == std::string_view::npos) return false;
    if (key == name) {
      value = tag.substr(colon + 2, close - colon - 2);
      return true;
    }
    tag.remove_prefix(close + 1);
  }
  return false;
}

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
  std::string_view tag;

  constexpr Field(std::string_view n, std::string_view k = {}, int32_t i = kNoIndex, uint32_t f = 0)
      : name(n), key(k), index(i), flags(f) {}
  constexpr Field Comment(std::string_view c) const {
    Field copy = *this;
    copy.comment = c;
    return copy;
  }
  constexpr Field Tag(std::string_view t) const {
    Field copy = *this;
    copy.tag = t;
    return copy;
  }
  constexpr Field Flags(uint32_t f) const {
    Field copy = *this;
    copy.flags |= f;
    return copy;
  }
  FieldInfo Info(const R& probe) const {
    FieldInfo info{name,
                   key,
                   index,
                   flags,
                   comment,
                   &TypeOf<F>,
                   static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*Member)) -
                                       reinterpret_cast<const char*>(&probe)),
                   {},
                   {},
                   {},
                   {},
                   tag};
    internal::ResolveKeys(info);
    return info;
  }
};

namespace internal {
// Makes the description of T (mesh/macro/type_build.h).
template <class T>
Type* Build();
}  // namespace internal

template <class T>
const Type* TypeOf() {
  static const Type* type = internal::Build<std::remove_cv_t<T>>();
  return type;
}

}  // namespace mesh::macro

// How a description is derived, and Any, which completes the descriptions (TypeOf<Any> makes Any
// values).
#include "mesh/macro/any.h"         // IWYU pragma: export
#include "mesh/macro/type_build.h"  // IWYU pragma: export
