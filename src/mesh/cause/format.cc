// printf-style formatting with the verbs and texts of Go's fmt package.
#include "mesh/cause/format.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "mesh/cause/error.h"
#include "mesh/cause/utf8.h"

namespace mesh::cause {
namespace {

// Renders printf-style formats over typed arguments. FormatTo walks the format and hands one
// argument per verb to FormatOne, which writes it in the verb's form, using FormatDefault for %v,
// or lets BadVerb write the misuse text. Floats go through FloatText, where ShortestDecimal finds
// the digits and AppendDecimal lays them out. Quote escapes text for %q, and QuoteRune builds on
// it for integers.
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v, int base = 10, bool upper = false) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  if (upper) {
    for (char* c = buf; c != r.ptr; ++c) {
      if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    }
  }
  out.append(buf, r.ptr);
}

void AppendPointer(std::string& out, const void* p) {
  if (p == nullptr) {
    out += "0x0";
    return;
  }
  out += "0x";
  AppendUint(out, reinterpret_cast<uintptr_t>(p), 16);
}

void AppendHexBytes(std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  // Read as unsigned char, since a negative char would index outside the digit table.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// A string "abc" under %d gives "%!d(string=abc)". The value is written in its default form, not
// with the failing verb, so a misuse does not lead back here.
void BadVerb(std::string& out, char verb, const Arg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind == Arg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type;
    out += '=';
    FormatDefault(out, a);
  }
  out += ')';
}

void QuoteRune(std::string& out, int64_t r) {
  // Surrogates and values outside Unicode become U+FFFD, so AppendRune gets only valid code
  // points.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string s;
  AppendRune(s, static_cast<uint32_t>(r));
  std::string q = Quote(s);
  // Quote escapes the double quote but not the single one, and a rune literal needs the reverse.
  // Hence 39 is written out here as '\'' and 34 has its backslash removed below to give '"'.
  if (s == "'") {
    out += "'\\''";
    return;
  }
  if (q == "\"\\\"\"") q = "\"\"\"";
  out += '\'';
  out.append(q, 1, q.size() - 2);
  out += '\'';
}

// A case returns once it has written the argument; a break means that the verb does not fit the
// kind and leads to BadVerb.
void FormatOne(std::string& out, char verb, const Arg& a) {
  using K = Arg::Kind;
  switch (verb) {
    case 'v':
      FormatDefault(out, a);
      return;
    case 's':
      // FormatDefault would print bytes as bracketed numbers, so %s writes them as text here.
      if (a.kind == K::kBytes) {
        out += a.s;
        return;
      }
      if (a.kind == K::kString || a.kind == K::kError || a.kind == K::kOther) {
        // An empty error under %s reads "%!s(*cause.Cause=<nil>)", while %v prints a bare "<nil>".
        if (a.kind == K::kError && !*a.err) break;
        FormatDefault(out, a);
        return;
      }
      break;
    case 'd':
      if (a.kind == K::kInt) return AppendInt(out, a.i);
      if (a.kind == K::kUint) return AppendUint(out, a.u);
      break;
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (a.kind == K::kInt) {
        if (a.i < 0) out += '-';
        // Negating in unsigned arithmetic is defined even for INT64_MIN; -255 gives "-ff".
        return AppendUint(out, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), 16,
                          upper);
      }
      if (a.kind == K::kUint) return AppendUint(out, a.u, 16, upper);
      if (a.kind == K::kString || a.kind == K::kBytes) return AppendHexBytes(out, a.s, upper);
      if (a.kind == K::kPointer) return AppendPointer(out, a.p);
      break;
    }
    case 'q':
      if (a.kind == K::kString || a.kind == K::kBytes) {
        out += Quote(a.s);
        return;
      }
      if (a.kind == K::kInt) return QuoteRune(out, a.i);
      if (a.kind == K::kUint) return QuoteRune(out, a.u > 0x10FFFF ? -1 : static_cast<int64_t>(a.u));
      if (a.kind == K::kError && *a.err) {
        out += Quote(a.err->Text());
        return;
      }
      break;
    case 'p':
      if (a.kind == K::kPointer) return AppendPointer(out, a.p);
      if (a.kind == K::kError && *a.err) return AppendPointer(out, a.err->Value());
      break;
    case 'T':
      out += a.kind == K::kNil ? std::string_view("<nil>") : a.type;
      return;
    default:
      break;
  }
  BadVerb(out, verb, a);
}

}  // namespace

// Takes finite input only, because the parsing relies on an 'e' that "inf" and "nan" lack;
// FloatText handles those first. 1234.5 prints as "1.2345e+03" and yields digits "12345" and exp
// 3.
Decimal ShortestDecimal(double f, bool single) {
  char buf[64];
  // A float32 is narrowed first, or 0.1f would yield the longer digits of its double value,
  // 0.10000000149011612.
  std::to_chars_result r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
             : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // sci is "-d.ddde+XX": split into sign, digits and exponent.
  Decimal d;
  d.negative = sci.front() == '-';
  if (d.negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  // from_chars rejects a leading '+', so it is skipped; a '-' is left in place.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), d.exp);
  return d;
}

// Needs at least one digit. In fixed notation the digits 12345 give 12.345 with exp 1, 1234500
// with exp 6 and 0.0012345 with exp -3.
void AppendDecimal(std::string& out, const Decimal& d, bool exponent_form) {
  if (d.negative) out += '-';
  const std::string& digits = d.digits;
  const int exp = d.exp;
  if (exponent_form) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int ax = exp < 0 ? -exp : exp;
    if (ax < 10) out += '0';
    AppendInt(out, ax);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
}

std::string FloatText(double f, bool single) {
  if (f != f) return "NaN";
  if (f == __builtin_inf()) return "+Inf";
  if (f == -__builtin_inf()) return "-Inf";
  const Decimal d = ShortestDecimal(f, single);
  std::string out;
  // Fixed notation covers exponents -4 to 5: 123456 stays as it is, while 1000000 becomes 1e+06.
  AppendDecimal(out, d, d.exp < -4 || d.exp >= 6);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, &r);
    // A length of 0 counts as undecodable: one byte goes out in hex, 0xFF as \xff, and decoding
    // resumes at the next, so the loop still advances.
    if (n == 0) {
      out += "\\x";
      AppendHexBytes(out, s.substr(0, 1), false);
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kLowerHex[r >> 4];
          out += kLowerHex[r & 15];
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0xFEFF || r == 0x2028 || r == 0x2029) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          out.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

void FormatDefault(std::string& out, const Arg& a) {
  using K = Arg::Kind;
  switch (a.kind) {
    case K::kNil:
      out += "<nil>";
      return;
    case K::kBool:
      out += a.b ? "true" : "false";
      return;
    case K::kInt:
      AppendInt(out, a.i);
      return;
    case K::kUint:
      AppendUint(out, a.u);
      return;
    case K::kFloat:
      // The value was widened to double by MakeArg, so the type name is what recalls that float32
      // digits are wanted.
      out += FloatText(a.f, a.type == "float32");
      return;
    case K::kString:
      out += a.s;
      return;
    case K::kBytes: {
      // Go prints a byte slice under %v as its numbers in brackets.
      out += '[';
      for (size_t i = 0; i < a.s.size(); ++i) {
        if (i) out += ' ';
        AppendUint(out, static_cast<unsigned char>(a.s[i]));
      }
      out += ']';
      return;
    }
    case K::kPointer:
      AppendPointer(out, a.p);
      return;
    case K::kError:
      if (*a.err)
        out += a.err->Text();
      else
        out += "<nil>";
      return;
    case K::kOther:
      a.writer(out, a.p);
      return;
  }
}

void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is the single byte after '%', so flags and widths are not understood: "%5d" with 7
    // gives "%!5(int=7)d".
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb without an argument is reported and scanning goes on, so nothing is read past args
    // and later text still appears.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, verb, args[next++]);
  }
  // Leftover arguments are listed with their types: format "a" with 1 and "b" gives "a%!(EXTRA
  // int=1, string=b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind == Arg::Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type;
      out += '=';
      FormatDefault(out, args[k]);
    }
    out += ')';
  }
}

std::string Position(const Where& where) {
  // A string_view must not be built from a null pointer, so a null file name counts as empty.
  std::string_view file = where.file_name() ? where.file_name() : "";
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out(file);
  out += ':';
  AppendInt(out, where.line());
  return out;
}

}  // namespace mesh::cause
