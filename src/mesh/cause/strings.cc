// Small text helpers shared by every folder.
#include "mesh/cause/strings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "mesh/cause/utf8.h"

namespace mesh::cause {
namespace {

// Every stride-th code point from first to last folds to itself plus delta.
struct FoldRange {
  char32_t first;
  char32_t last;
  int32_t delta;
  // Counted from first: with a stride of 2, first, first + 2 and so on fold, while the code points
  // between them stay as they are.
  int32_t stride;
};
// The rows must ascend by first and not overlap, because SimpleFold finds one candidate row by
// binary search and tests no other.
constexpr FoldRange kFolds[] = {
#include "mesh/cause/fold_table.inc"
};

// strerror_r comes in two shapes; each overload takes the one this C library has.
[[maybe_unused]] std::string ErrnoResult(int rc, const char* buf, int errnum) {
  return rc == 0 ? std::string(buf) : "errno " + std::to_string(errnum);
}
// The returned text need not lie in the caller's buffer, so the buffer is ignored.
[[maybe_unused]] std::string ErrnoResult(const char* text, const char*, int) { return text; }

}  // namespace

// The pieces are views into s, so its characters must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, start)) {
    pieces.push_back(s.substr(start, i - start));
    start = i + 1;
  }
  // The rest after the last separator counts even when empty: "a,,b," gives "a", "", "b" and "".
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

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  // The search resumes behind the match, so inserted text is not searched again: "aaa" with "aa"
  // replaced by "a" gives "aa". An empty from would match at the same place forever.
  for (size_t found; (found = text.find(from, at)) != std::string_view::npos; at = found + from.size()) {
    out.append(text.substr(at, found - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kBlank);
  // Past this check a non-blank character exists, so the search from the end cannot fail.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

char32_t SimpleFold(char32_t c) {
  // Finds the first row that starts beyond c; only the row before it can contain c.
  const FoldRange* next = std::upper_bound(std::begin(kFolds), std::end(kFolds), c,
                                           [](char32_t v, const FoldRange& r) { return v < r.first; });
  if (next == std::begin(kFolds)) return c;
  const FoldRange& r = *std::prev(next);
  // Here c is at least r.first, so the unsigned subtraction cannot wrap.
  if (c > r.last || (c - r.first) % static_cast<char32_t>(r.stride) != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.delta);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    // Mixed pairs go on to decoding, since one ASCII byte can match a longer sequence, as "k" does
    // the three bytes of U+212A.
    if (ca < 0x80 && cb < 0x80) {
      if (LowerChar(a[i]) != LowerChar(b[j])) return false;
      ++i, ++j;
      continue;
    }
    // A byte that starts no valid sequence (size 0) matches only the same byte.
    uint32_t ra = 0, rb = 0;
    const size_t na = DecodeRune(a.substr(i), &ra), nb = DecodeRune(b.substr(j), &rb);
    if ((na == 0) != (nb == 0)) return false;
    // Two invalid bytes are compared raw; equal code points need no table search.
    if (na == 0 ? ca != cb : ra != rb && SimpleFold(ra) != SimpleFold(rb)) return false;
    i += na == 0 ? 1 : na;
    j += nb == 0 ? 1 : nb;
  }
  return i == a.size() && j == b.size();
}

std::string ErrnoText(int errnum) {
  char buf[256] = {};
  // The return type of strerror_r selects the overload.
  return ErrnoResult(::strerror_r(errnum, buf, sizeof buf), buf, errnum);
}

}  // namespace mesh::cause
