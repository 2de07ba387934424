// UTF-8 decoding and encoding of single code points, shared by every writer of escaped text.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mesh::cause {

// Length of the valid UTF-8 sequence at the start of s (which must not be empty) and its code
// point in *rune; 0 when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
size_t DecodeRune(std::string_view s, uint32_t* rune);

// Appends the UTF-8 encoding of code point u (which must be a valid scalar value).
void AppendRune(std::string& out, uint32_t u);

}  // namespace mesh::cause
