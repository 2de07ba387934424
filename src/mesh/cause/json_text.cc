// The JSON forms of a text and of a float.
#include "mesh/cause/json_text.h"

#include <cstdint>

#include "mesh/cause/format.h"
#include "mesh/cause/utf8.h"

namespace mesh::cause {
namespace {

// What a byte needs inside a JSON string.
enum Need : uint8_t {
  kCopy,    // the byte itself
  kEscape,  // a short or \u00XX escape
  kHtml,    // an escape in the HTML-safe form, else the byte itself
  kRune,    // the start of a multi-byte sequence, to be checked
};

struct NeedTable {
  uint8_t need[256];
  constexpr NeedTable() : need() {
    for (int c = 0; c < 256; ++c) need[c] = c < 0x20 ? kEscape : (c >= 0x80 ? kRune : kCopy);
    need[static_cast<unsigned char>('"')] = kEscape;
    need[static_cast<unsigned char>('\\')] = kEscape;
    for (unsigned char c : {'<', '>', '&'}) need[c] = kHtml;
  }
};
constexpr NeedTable kNeed;
constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, uint32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      out += "\\u";
      out += kHex[(c >> 12) & 15];
      out += kHex[(c >> 8) & 15];
      out += kHex[(c >> 4) & 15];
      out += kHex[c & 15];
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscape escape) {
  const bool html = escape == JsonEscape::kHtmlSafe;
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const uint8_t need = kNeed.need[c];
    if (need == kCopy || (need == kHtml && !html)) {
      ++i;
      continue;
    }
    if (need == kRune) {
      uint32_t rune = 0;
      const size_t n = DecodeRune(s.substr(i), &rune);
      if (n > 0 && !(html && (rune == 0x2028 || rune == 0x2029))) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        AppendEscape(out, rune);
        i += n;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    AppendEscape(out, c);
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendJsonFloat(std::string& out, double f, bool single) {
  const Decimal d = ShortestDecimal(f, single);
  const bool exponent_form = d.digits != "0" && (d.exp < -6 || d.exp >= 21);
  const size_t start = out.size();
  AppendDecimal(out, d, exponent_form);
  // "1e-07" is written "1e-7".
  const size_t n = out.size();
  if (exponent_form && n - start >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
}

}  // namespace mesh::cause
