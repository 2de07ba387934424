// Scalar texts shared by the text codecs.
#include "mesh/codec/text_walk.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "mesh/cause/utf8.h"
#include "mesh/codec/json_plan.h"

namespace mesh::codec::internal {

using macro::Kind;

// Converts scalars between text and typed objects, shapes values for error messages, repairs UTF-8
// and looks up record fields by key. Objects come as an untyped pointer plus a Kind, so the kind
// given must match the object's real type: it alone decides how many bytes are read or written.
// The parsers write their output only on success, so a refused text leaves the object unchanged.
std::string NumberText(Kind k, const void* v) {
  char buf[64];
  std::to_chars_result r{};
  switch (k) {
    case Kind::kInt8:
      r = std::to_chars(buf, buf + sizeof buf, *static_cast<const int8_t*>(v));
      break;
    case Kind::kInt16:
      r = std::to_chars(buf, buf + sizeof buf, *static_cast<const int16_t*>(v));
      break;
    case Kind::kInt32:
      r = std::to_chars(buf, buf + sizeof buf, *static_cast<const int32_t*>(v));
      break;
    case Kind::kInt64:
      r = std::to_chars(buf, buf + sizeof buf, *static_cast<const int64_t*>(v));
      break;
    case Kind::kUint8:
      r = std::to_chars(buf, buf + sizeof buf, *static_cast<const uint8_t*>(v));
      break;
    case Kind::kUint16:
      r = std::to_chars(buf, buf + sizeof buf, *static_cast<const uint16_t*>(v));
      break;
    case Kind::kUint32:
      r = std::to_chars(buf, buf + sizeof buf, *static_cast<const uint32_t*>(v));
      break;
    case Kind::kUint64:
      r = std::to_chars(buf, buf + sizeof buf, *static_cast<const uint64_t*>(v));
      break;
    case Kind::kFloat32: {
      float f = *static_cast<const float*>(v);
      // Spelled by hand so that a NaN gives the same text whatever its sign bit.
      if (std::isnan(f)) return "nan";
      if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
      r = std::to_chars(buf, buf + sizeof buf, f);
      break;
    }
    case Kind::kFloat64: {
      double f = *static_cast<const double*>(v);
      if (std::isnan(f)) return "nan";
      if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
      r = std::to_chars(buf, buf + sizeof buf, f);
      break;
    }
    default:
      return "";
  }
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

// Takes off the sign, then the base prefix, and parses the rest as an unsigned magnitude that is
// range-checked against the kind at the end. So "-0x10" gives -16, while "010" has no prefix and
// is decimal 10.
bool ParseInteger(std::string_view text, Kind k, void* v) {
  std::string digits;
  bool negative = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Something must follow the prefix: a bare "0x" stays decimal and fails at the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O'))
    base = 8, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B'))
    base = 2, s.remove_prefix(2);
  for (size_t i = 0; i < s.size(); ++i) {
    // Inner underscores are dropped, so "1_000" is 1000. One at either end is kept and makes the
    // parse below fail.
    if (s[i] == '_' && i > 0 && i + 1 < s.size()) continue;
    digits += s[i];
  }
  if (digits.empty()) return false;
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // Fails on a magnitude beyond 64 bits and also on leftover characters, since from_chars stops
  // quietly at the first one it can't use.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  auto put = [&](auto x) {
    using T = decltype(x);
    std::memcpy(v, &x, sizeof(T));
  };
  // Negating lo directly would overflow for INT64_MIN, so its magnitude is built as -(lo + 1) + 1.
  // For int8 that is 127 + 1 = 128: "-128" gives lo itself, "-129" is refused, and so is "128",
  // which exceeds hi.
  auto fits_signed = [&](int64_t lo, int64_t hi, int64_t& out) {
    if (negative) {
      if (mag > static_cast<uint64_t>(-(lo + 1)) + 1) return false;
      out = mag == static_cast<uint64_t>(-(lo + 1)) + 1 ? lo : -static_cast<int64_t>(mag);
      return true;
    }
    if (mag > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(mag);
    return true;
  };
  int64_t sv = 0;
  switch (k) {
    case Kind::kInt8:
      if (!fits_signed(INT8_MIN, INT8_MAX, sv)) return false;
      put(static_cast<int8_t>(sv));
      return true;
    case Kind::kInt16:
      if (!fits_signed(INT16_MIN, INT16_MAX, sv)) return false;
      put(static_cast<int16_t>(sv));
      return true;
    case Kind::kInt32:
      if (!fits_signed(INT32_MIN, INT32_MAX, sv)) return false;
      put(static_cast<int32_t>(sv));
      return true;
    case Kind::kInt64:
      if (!fits_signed(INT64_MIN, INT64_MAX, sv)) return false;
      put(sv);
      return true;
    default:
      break;
  }
  // An unsigned kind accepts a minus sign on zero alone.
  if (negative && mag != 0) return false;
  switch (k) {
    case Kind::kUint8:
      if (mag > UINT8_MAX) return false;
      put(static_cast<uint8_t>(mag));
      return true;
    case Kind::kUint16:
      if (mag > UINT16_MAX) return false;
      put(static_cast<uint16_t>(mag));
      return true;
    case Kind::kUint32:
      if (mag > UINT32_MAX) return false;
      put(static_cast<uint32_t>(mag));
      return true;
    case Kind::kUint64:
      put(mag);
      return true;
    default:
      return false;
  }
}

// Parses as a double whatever the kind, and narrows at the end. Any kind other than kFloat64 is
// stored as a float.
bool ParseFloat(std::string_view text, Kind k, void* v) {
  double d = 0;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "inf") {
    d = std::numeric_limits<double>::infinity();
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN" || s == "nan") {
    d = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars would accept a minus of its own, so without this test "--1" would be read as -1
    // and then negated to 1.
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
    std::string clean;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_' && i > 0 && i + 1 < s.size()) continue;
      clean += s[i];
    }
    auto r = std::from_chars(clean.data(), clean.data() + clean.size(), d);
    if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) return false;
  }
  if (neg) d = -d;
  if (k == Kind::kFloat64) {
    std::memcpy(v, &d, sizeof d);
    return true;
  }
  // A finite number too large for a float, such as 1e39, is refused instead of turning into
  // infinity; a written "inf" passes.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return false;
  float f = static_cast<float>(d);
  std::memcpy(v, &f, sizeof f);
  return true;
}

// Other capitalizations and words such as "yes" are refused, and out then keeps its value.
bool ParseBool(std::string_view text, bool& out) {
  if (text == "true" || text == "True" || text == "TRUE") return out = true, true;
  if (text == "false" || text == "False" || text == "FALSE") return out = false, true;
  return false;
}

// Ten bytes stay whole; eleven, as in "abcdefghijk", become "abcdefg...". The cut comes before the
// quoting, so escapes can make the result longer, and a multibyte character that was cut is still
// escaped.
std::string Shown(std::string_view value) {
  std::string cut = value.size() > 10 ? std::string(value.substr(0, 7)) + "..." : std::string(value);
  for (unsigned char c : cut) {
    if (c < 0x20 || c >= 0x7f || c == '`') return cause::Quote(cut);
  }
  return cut;
}

std::string Sanitized(std::string_view message) {
  std::string cut(message.substr(0, 80));
  for (unsigned char c : cut) {
    if (c < 0x20 || c >= 0x7f) return cause::Quote(cut);
  }
  return cut;
}

size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, so they give 0, as ASCII and
  // continuation bytes do.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Copies whole runs of good text between replacements. For "a", 0xFF, "b" the bad byte appends "a"
// and U+FFFD and moves done to 2, and the end appends "b".
std::string ValidUtf8(std::string_view s, bool (*refused)(uint32_t rune)) {
  std::string out;
  size_t done = 0;  // s up to here is in out
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = static_cast<unsigned char>(s[i]);
    // ASCII skips the decoder but is still shown to refused, which can thus reject control
    // characters.
    size_t n = rune < 0x80 ? 1 : cause::DecodeRune(s.substr(i), &rune);
    if (n != 0 && !(refused && refused(rune))) {
      i += n;
      continue;
    }
    if (done == 0 && out.empty()) out.reserve(s.size() + 2);
    out.append(s.substr(done, i - done));
    out += "\xEF\xBF\xBD";
    // A refused character is skipped whole and gives one U+FFFD; a broken sequence advances by a
    // single byte, so the next byte gets its own try.
    i += n != 0 ? n : 1;
    done = i;
  }
  // Each replacement moves done past at least one byte, so zero means that nothing was replaced.
  if (done == 0) return std::string(s);
  out.append(s.substr(done));
  return out;
}

namespace {

// Tries the record's own fields first, exact keys before folded ones, then goes into embedded
// records depth first in field order. An embedded field never matches by its own key.
bool Find(const macro::Type* t, void* obj, std::string_view name, FieldKey key, bool fold,
          const macro::Type*& type, void*& target, int depth) {
  for (int pass = 0; pass < (fold ? 2 : 1); ++pass) {
    for (const macro::FieldInfo& f : t->fields) {
      bool hit = pass == 0 ? f.*key == name : EqualFold(f.*key, name);
      if (hit && !f.embedded()) {
        type = f.type();
        target = f.Get(obj);
        return true;
      }
    }
  }
  // Ends the descent for a record that embeds itself through a nullable, where engaging would
  // otherwise go on without end.
  if (depth > 8) return false;
  for (const macro::FieldInfo& f : t->fields) {
    if (!f.embedded()) continue;
    const macro::Type* et = f.type();
    void* eo = f.Get(obj);
    // Nullable layers are engaged before the search, because the fields inside need an object to
    // point into.
    while (et->kind == Kind::kNullable) {
      eo = et->engage(eo);
      et = et->elem;
    }
    if (et->kind == Kind::kRecord && Find(et, eo, name, key, fold, type, target, depth + 1)) return true;
  }
  return false;
}

}  // namespace

// On false, type and target are left as the caller set them.
bool FindField(const macro::Type* record, void* obj, std::string_view name, FieldKey key, bool fold,
               const macro::Type*& type, void*& target) {
  return Find(record, obj, name, key, fold, type, target, 0);
}

}  // namespace mesh::codec::internal
