// Small text and random helpers.
#include "mesh/tool/text.h"

#include <random>

namespace mesh::tool {

std::string_view TrimBlank(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kBlank);
  // All-blank or empty text ends here, so the search from the end below surely finds a character.
  if (begin == std::string_view::npos) return {};
  // For "  ab " begin is 2 and the last non-blank is at 3, so 3 - 2 + 1 keeps two characters.
  return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

// The pieces are views into s, so its text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    // After a trailing sep, start equals the size and substr still gives a valid empty piece: "a,"
    // yields "a" and "".
    start = at + 1;
  }
}

uint64_t Uniform(uint64_t n) {
  if (n == 0) return 0;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive; without the check for 0 above, n - 1 would wrap to the largest
  // 64-bit value.
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
}

}  // namespace mesh::tool
