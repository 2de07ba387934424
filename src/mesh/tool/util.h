// Small process-wide utilities: directory and file creation, fixed-width text, conversion of any
// value to a 64-bit integer, first non-zero value, choice, membership and 8-byte integers.
//
// Thread-safe: no state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "mesh/cause/error.h"
#include "mesh/cause/format.h"
#include "mesh/macro/once.h"

namespace mesh::tool {

// Creates the directory and every missing parent (permission bits 0755) when the path does not
// exist. An existing path of any kind, or a status that cannot be read for another reason, is
// left alone and is no error. A failure to create is an error of code E0000000500.
cause::Error MakeDir(const std::string& path);

// Creates an empty file (permission bits 0666) when the path does not exist. An existing file is
// never truncated or touched, also when it appears between the check and the creation. A
// failure to create or to close is an error of code E0000000500.
cause::Error MakeFile(const std::string& path);

// value brought to length bytes: unchanged when it has exactly length bytes; when shorter, filler
// repeated (length - size) times in front of it; when longer, its first length bytes.
std::string Padding(std::string_view value, int64_t length, std::string_view filler);

// Reads text as a signed decimal 64-bit integer: 0 when it is not one; a number beyond the range
// gives the largest or smallest 64-bit value.
int64_t Int64Text(std::string_view text);

// Any value as a 64-bit integer: integers by value (unsigned ones wrap), floating-point numbers
// truncated toward zero (0 for not-a-number, clamped beyond the range), texts read by Int64Text,
// references by the text form of what they refer to (0 when absent), anything else by its text
// form (so a boolean gives 0).
template <class T>
int64_t Int64(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return 0;
  } else if constexpr (std::is_same_v<D, bool>) {
    return 0;
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    if (!(v == v)) return 0;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Int64Text(std::string_view(v));
  } else if constexpr (std::is_pointer_v<D>) {
    return v == nullptr ? 0 : Int64Text(cause::Sprintf("%v", *v));
  } else if constexpr (requires {
                         *v;
                         static_cast<bool>(v);
                       }) {
    return v ? Int64Text(cause::Sprintf("%v", *v)) : 0;
  } else {
    return Int64Text(cause::Sprintf("%v", v));
  }
}

// The first value that is not the zero of its type (empty text, null handle, 0); the first when
// all are zero; the zero value when there are none.
template <class T>
T Anyone(std::initializer_list<T> values) {
  for (const T& v : values) {
    if (!macro::IsZero(v)) return v;
  }
  return values.size() == 0 ? T{} : *values.begin();
}

// a when the condition holds, else b.
template <class T>
T Ternary(bool condition, T a, T b) {
  return condition ? std::move(a) : std::move(b);
}

// True when some element of list equals value.
template <class List, class T>
bool Contains(const List& list, const T& value) {
  for (const auto& e : list) {
    if (e == value) return true;
  }
  return false;
}

// The eight bytes of v, least significant first.
std::string EncodeByteOrderInt64(int64_t v);
// The integer whose least significant byte is the first of bytes; missing bytes count as 0 and
// bytes after the eighth are ignored.
int64_t DecodeByteOrderInt64(std::string_view bytes);

}  // namespace mesh::tool
