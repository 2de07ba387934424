// The scans of a YAML or TOML text that its reader makes before the text reaches the parser, so
// that a text nested past kMaxDepth is refused without the parser's recursion ever meeting it.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>

namespace mesh::codec::internal {

// An upper bound of how deep a YAML text nests: twice the block indentation levels (a sequence
// may sit at its parent key's indentation), the compact "- - " levels and the open flow brackets.
int YamlNestingBound(std::string_view text);
// Whether a YAML text holds anything but blanks and comments.
bool YamlHasContent(std::string_view text);

// An upper bound of how deep a TOML text nests: the dots of its keys and table headers plus the
// open brackets of its values.
int TomlNestingBound(std::string_view text);

}  // namespace mesh::codec::internal
