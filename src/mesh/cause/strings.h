// Small text helpers shared by every folder: splitting, trimming, joining, letter case and the
// platform's text of an errno value.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mesh::cause {

// The pieces of s between every sep; an empty s gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);
// The pieces joined with sep between them.
std::string Join(const std::vector<std::string>& pieces, std::string_view sep);
// text with every occurrence of from, left to right and not overlapping, replaced by to; from
// must not be empty.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// The text without blanks (space, tab, CR, LF, vertical tab, form feed) at both ends.
std::string_view TrimBlank(std::string_view s);
// The text with ASCII letters in lower case.
std::string Lower(std::string_view s);
// An ASCII letter in lower case; any other byte as it is.
inline char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Whether two UTF-8 texts are equal under Unicode simple case folding: character by character,
// two characters match when they fold to the same one ("K", "k" and the Kelvin sign U+212A all
// do), so texts of different byte lengths may match. A byte that starts no valid UTF-8 sequence
// matches only the same byte.
bool EqualFold(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case, or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The simple case folding of one code point (itself when it has none).
char32_t SimpleFold(char32_t c);

// The platform's description of an errno value ("No such file or directory"); safe on any
// thread, unlike std::strerror.
std::string ErrnoText(int errnum);

}  // namespace mesh::cause
