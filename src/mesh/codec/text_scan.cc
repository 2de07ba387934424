// The scans of a YAML or TOML text that its reader makes before the text reaches the parser.
#include "mesh/codec/text_scan.h"

#include <algorithm>
#include <string>
#include <vector>

namespace mesh::codec::internal {

// Estimates nesting in one pass over the characters, without recursion and without building a
// tree. The YAML scan keeps a stack of block indentations and a count of open flow brackets from
// line to line, and takes the highest sum that a line reaches. The TOML scan instead switches
// between key and value state, since a dot counts in a key alone and a bracket in a value alone.
int YamlNestingBound(std::string_view text) {
  int bound = 0;
  int flow = 0;
  std::vector<size_t> indents;
  size_t i = 0;
  while (i < text.size()) {
    size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(i, eol - i);
    i = eol + 1;
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || line[indent] == '#' || line[indent] == '\r') continue;
    int dashes = 0;
    // Inside open flow brackets indentation has no meaning, so the stack stays as it is. Otherwise
    // levels at or beyond this one are closed first: with 0, 2, 4 open, a line at 2 leaves 0, 2.
    if (flow == 0) {
      while (!indents.empty() && indents.back() >= indent) indents.pop_back();
      indents.push_back(indent);
      size_t p = indent;
      while (p < line.size() && (line[p] == '-' || line[p] == '?') &&
             (p + 1 == line.size() || line[p + 1] == ' ')) {
        ++dashes;
        p = line.find_first_not_of(' ', p + 1);
        if (p == std::string_view::npos) break;
      }
    }
    char quote = 0;
    // Holds the peak within the line, because "[[1]]" is back at zero by its end.
    int line_flow = flow;
    for (size_t k = indent; k < line.size(); ++k) {
      char c = line[k];
      if (quote) {
        if (c == '\\' && quote == '"')
          ++k;
        else if (c == quote)
          quote = 0;
        continue;
      }
      if (c == '"' || c == '\'')
        quote = c;
      else if (c == '#' && (k == 0 || line[k - 1] == ' '))
        break;
      else if (c == '[' || c == '{')
        line_flow = std::max(line_flow, ++flow);
      else if ((c == ']' || c == '}') && flow > 0)
        --flow;
    }
    // For "a:" followed by "  - - b", the second line has indentations 0 and 2 and two dashes: 2 *
    // 2 + 2 + 0 = 6.
    bound = std::max(bound, 2 * static_cast<int>(indents.size()) + dashes + line_flow);
  }
  return bound;
}

bool YamlHasContent(std::string_view text) {
  bool comment = false;
  for (char c : text) {
    if (c == '\n')
      comment = false;
    else if (comment || c == ' ' || c == '\t' || c == '\r')
      continue;
    else if (c == '#')
      comment = true;
    else
      return true;
  }
  return false;
}

int TomlNestingBound(std::string_view s) {
  int bound = 0, dots = 0;
  bool key = true, line_start = true;
  std::vector<char> open;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      bool triple = s.substr(i, 3) == std::string(3, c);
      if (triple) {
        size_t end = s.find(std::string(3, c), i + 3);
        i = end == std::string_view::npos ? s.size() : end + 2;
      } else {
        size_t k = i + 1;
        while (k < s.size() && s[k] != c && s[k] != '\n') k += (c == '"' && s[k] == '\\') ? 2 : 1;
        i = std::min(k, s.size());
      }
      line_start = false;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      // Steps back so that the loop still meets the newline, which ends the key or value.
      --i;
      continue;
    }
    if (c == '\n') {
      // Within an open bracket a newline does not end the value, so the state is kept.
      if (open.empty()) key = true, dots = 0;
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (key) {
      if (c == '.')
        dots++;
      else if (c == '=')
        key = false;
      else if (c == ']' && line_start == false && open.empty())
        key = true;
    } else if (c == '[' || c == '{') {
      open.push_back(c);
      if (c == '{') key = true;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      key = true;
    }
    line_start = false;
    // The 1 is the level of the plain key itself: "a.b = [[1]]" reaches 1 dot + 2 brackets + 1 =
    // 4.
    bound = std::max(bound, dots + static_cast<int>(open.size()) + 1);
  }
  return bound;
}

}  // namespace mesh::codec::internal
