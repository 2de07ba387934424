// Small text helpers of the shared model: ASCII case, splitting and joining.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mesh::types {

// The text with ASCII letters in lower case.
std::string Lower(std::string_view s);
// Whether two texts are equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);
// The pieces of s between every sep; an empty s gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);
// The pieces joined with sep between them.
std::string Join(const std::vector<std::string>& pieces, std::string_view sep);

}  // namespace mesh::types
