// The JSON of the log lines: the writer of their members and the reader of one line's object.
//
// The writer takes any bytes: invalid UTF-8 becomes U+FFFD, so a line is always valid JSON, and
// nothing here fails on binary input. The reader keeps numbers, literals and nested values as the
// text they were written in.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mesh/cause/json_text.h"

namespace mesh::log {

// Appends s as a JSON string the way log lines write texts: quote, backslash and control
// characters escaped, every other valid UTF-8 sequence as it is.
inline void AppendJsonString(std::string& out, std::string_view s) {
  cause::AppendJsonString(out, s, cause::JsonEscape::kPlain);
}

// Appends s as a JSON string the way the standard JSON writer does: like AppendJsonString, and
// "<", ">", "&", U+2028 and U+2029 as \u escapes.
inline void AppendHtmlSafeJsonString(std::string& out, std::string_view s) {
  cause::AppendJsonString(out, s, cause::JsonEscape::kHtmlSafe);
}

// Appends a float as a JSON number (shortest form; exponent form from 1e21 and below 1e-6);
// NaN and the infinities as the strings "NaN", "+Inf" and "-Inf".
void AppendJsonFloat(std::string& out, double f);

// One member of a decoded object.
struct JsonMember {
  enum class Kind { kString, kNumber, kLiteral, kNested };
  std::string key;
  Kind kind = Kind::kLiteral;
  // kString: the decoded text; every other kind: the value's JSON text as written.
  std::string text;
  bool IsNull() const { return kind == Kind::kLiteral && text == "null"; }
};

// Reads one JSON object (whitespace around it allowed). Gives false and a reason for anything else.
bool DecodeJsonObject(std::string_view in, std::vector<JsonMember>* members, std::string* reason);

// One member of a decoded object as views: of the input where its text reads as itself (a key or
// a string with no escape and no invalid UTF-8, every other kind of value), else of its decoded
// text in the reader's scratch text.
struct JsonView {
  std::string_view key;
  JsonMember::Kind kind = JsonMember::Kind::kLiteral;
  std::string_view text;
  bool IsNull() const { return kind == JsonMember::Kind::kLiteral && text == "null"; }
};

// DecodeJsonObject as views, which hold while in and scratch do (both are left as they are until
// the next call with that scratch): the members and the reason are those DecodeJsonObject gives,
// with no text made for a member that reads as itself.
bool DecodeJsonViews(std::string_view in, std::vector<JsonView>* members, std::string* scratch,
                     std::string* reason);

}  // namespace mesh::log
