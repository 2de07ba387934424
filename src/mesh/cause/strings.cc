// Small text helpers shared by every folder.
#include "mesh/cause/strings.h"

#include <cstring>

namespace mesh::cause {
namespace {

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// strerror_r comes in two shapes; each overload takes the one this C library has.
[[maybe_unused]] std::string ErrnoResult(int rc, const char* buf, int errnum) {
  return rc == 0 ? std::string(buf) : "errno " + std::to_string(errnum);
}
[[maybe_unused]] std::string ErrnoResult(const char* text, const char*, int) { return text; }

}  // namespace

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, start)) {
    pieces.push_back(s.substr(start, i - start));
    start = i + 1;
  }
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

std::string_view TrimBlank(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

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

std::string ErrnoText(int errnum) {
  char buf[256] = {};
  return ErrnoResult(::strerror_r(errnum, buf, sizeof buf), buf, errnum);
}

}  // namespace mesh::cause
