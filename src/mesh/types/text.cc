// Small text helpers of the shared model: ASCII case, splitting and joining.
#include "mesh/types/text.h"

namespace mesh::types {

namespace {
// Only the bytes 'A' to 'Z' change and no locale is asked, so the bytes of multi-byte UTF-8
// characters pass through as they are.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, start)) {
    // Each piece is a view into s, so the text behind s must outlive the result.
    pieces.push_back(s.substr(start, i - start));
    start = i + 1;
  }
  // What follows the last separator is added even when empty: "a,,b," gives "a", "", "b" and "".
  pieces.push_back(s.substr(start));
  return pieces;
}

std::string Join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
  return out;
}

}  // namespace mesh::types
