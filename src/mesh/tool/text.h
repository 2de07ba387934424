// Small text and random helpers shared inside the tool folder and by its users.
//
// Thread-safe: pure functions; the random source is one generator per thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace mesh::tool {

// The text without blanks (space, tab, CR, LF, vertical tab, form feed) at both ends.
std::string_view TrimBlank(std::string_view s);

// The pieces of s between every sep; an empty s gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);

// A whole number drawn uniformly from 0 to n - 1; 0 when n is 0.
uint64_t Uniform(uint64_t n);

}  // namespace mesh::tool
