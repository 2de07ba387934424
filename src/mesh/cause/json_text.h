// The JSON forms of a text and of a float, shared by the codecs and the log lines.
//
// Any bytes are accepted: invalid UTF-8 becomes \ufffd, so the output is always valid JSON.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace mesh::cause {

// Which characters a JSON string escapes besides the quote, the backslash and the control
// characters.
enum class JsonEscape {
  kPlain,     // every other valid UTF-8 sequence as it is (log lines)
  kHtmlSafe,  // also "<", ">", "&", U+2028 and U+2029 as \u escapes (the standard JSON writer)
};

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape escape = JsonEscape::kHtmlSafe);

// Appends a finite float as a JSON number: the shortest digits that read back to the same value
// (of a float when single), fixed notation unless below 1e-6 or from 1e21 on, where the exponent
// has no leading zero ("1e-7", "1e+21").
void AppendJsonFloat(std::string& out, double f, bool single = false);

}  // namespace mesh::cause
