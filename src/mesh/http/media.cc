// Media type parsing.
#include "mesh/http/media.h"

#include "mesh/cause/strings.h"

namespace mesh::http {
namespace {

// Bytes are compared as unsigned, since a signed char would make those from 0x80 up negative;
// blanks, control bytes and everything from 0x7f up end a token.
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Takes the longest run of token characters off the front of s. The result may be empty, which
// ParseMediaType rejects both for a name and for an unquoted value.
std::string_view Token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

// A quoted string at the front of s (the opening quote included); false when unterminated.
bool Quoted(std::string_view& s, std::string& out) {
  s.remove_prefix(1);
  while (!s.empty()) {
    char c = s[0];
    s.remove_prefix(1);
    if (c == '"') return true;
    // A backslash that is the last byte has nothing to escape: it is kept, and the loop then ends
    // as unterminated.
    if (c == '\\' && !s.empty()) {
      c = s[0];
      s.remove_prefix(1);
    }
    out += c;
  }
  return false;
}

// An RFC 2231 extended value: charset'language'percent-encoded; false for other charsets or a
// bad escape.
bool Extended(std::string_view v, std::string& out) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return false;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  std::string charset = cause::Lower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  v = v.substr(b + 1);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // Both digits must be present: in "a%4" i is 1 and i + 2 equals the size 3, so the value is
    // rejected.
    if (i + 2 >= v.size()) return false;
    int h = cause::HexDigit(v[i + 1]), l = cause::HexDigit(v[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

}  // namespace

std::string MediaTypeOnly(std::string_view text) {
  size_t semi = text.find(';');
  return cause::Lower(cause::TrimBlank(text.substr(0, semi)));
}

cause::Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType out;
  size_t semi = text.find(';');
  out.type = MediaTypeOnly(text);
  if (semi == std::string_view::npos) return {std::move(out), {}};
  std::string_view s = text.substr(semi);
  std::map<std::string, std::string> extended;
  auto invalid = [&] {
    return cause::Result<MediaType>{std::move(out), cause::Error::Plain("mime: invalid media parameter")};
  };
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) break;
    if (s[0] != ';') return invalid();
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty()) break;  // a trailing ";"
    std::string name = cause::Lower(Token(s));
    if (name.empty()) return invalid();
    SkipBlanks(s);
    if (s.empty() || s[0] != '=') return invalid();
    s.remove_prefix(1);
    SkipBlanks(s);
    std::string value;
    if (!s.empty() && s[0] == '"') {
      if (!Quoted(s, value)) return invalid();
    } else {
      value = std::string(Token(s));
      if (value.empty()) return invalid();
    }
    // Starred names gather apart, so `name` and `name*` may stand together; only a repeat of the
    // same name, letter case aside, counts as a duplicate.
    auto& dest = !name.empty() && name.back() == '*' ? extended : out.params;
    if (!dest.emplace(name, std::move(value)).second)
      return {std::move(out), cause::Error::Plain("mime: duplicate parameter name")};
  }
  // Runs once all parameters are in, so the extended form wins whatever the order: `name=a;
  // name*=utf-8''b%20c` gives "b c". One that does not decode is dropped without failing the
  // parse, and a plain value of that name stays.
  for (auto& [name, value] : extended) {
    std::string decoded;
    if (Extended(value, decoded)) out.params[name.substr(0, name.size() - 1)] = std::move(decoded);
  }
  return {std::move(out), {}};
}

}  // namespace mesh::http
