// The conversion of one form text into an object of its field's type, and the duration reader.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "mesh/codec/jsonizer.h"
#include "mesh/http/form.h"
#include "mesh/types/layout.h"
#include "mesh/types/time.h"
#include "mesh/types/zone.h"

namespace mesh::http {

// Turns one form text into a value written straight into the memory of a field, chosen by the
// runtime type passed with it. SetWithProperType is the way in: it picks out durations and points
// in time first, then switches on the kind and hands the text to a strict reader or to the JSON
// codec. The readers return a value together with an error, and numbers, durations and times are
// stored only once that error was found empty. ParseDuration also stands alone for other callers.
// Nothing is kept between calls.
const std::string_view kUnknownType = "unknown type";

namespace {

using cause::Error;
using cause::Quote;
using macro::FieldInfo;
using macro::Kind;
using macro::Type;
using macro::TypeOf;

// Callers pass the whole text with its sign, not the part they had cut it down to, so the message
// quotes the input as given.
Error SyntaxError(std::string_view fn, std::string_view text) {
  return cause::Plainf("strconv.%s: parsing %s: invalid syntax", fn, Quote(text));
}
Error RangeError(std::string_view fn, std::string_view text) {
  return cause::Plainf("strconv.%s: parsing %s: value out of range", fn, Quote(text));
}

// from_chars stops at the first foreign character and still reports success, so it would read
// "12x" as 12. Empty counts as no digits, which makes a lone "+" a syntax error.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A signed decimal integer of bits width.
cause::Result<int64_t> ParseSigned(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return {0, SyntaxError("ParseInt", text)};
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // One more value fits below zero than above: for 8 bits the limit is 128, so "127" and "-128"
  // pass while "128" and "-129" are out of range.
  uint64_t limit = uint64_t{1} << (bits - 1);
  if (r.ec != std::errc() || (!negative && u >= limit) || (negative && u > limit))
    return {0, RangeError("ParseInt", text)};
  // The negation is done unsigned because u may be 2^63, which has no positive int64_t to negate.
  return {negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u), {}};
}

// Takes no sign at all: "+5" is a syntax error here, though ParseSigned accepts it.
cause::Result<uint64_t> ParseUnsigned(std::string_view text, int bits) {
  if (!AllDigits(text)) return {0, SyntaxError("ParseUint", text)};
  uint64_t u = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), u);
  // The width test must come first, since shifting a 64-bit one by 64 is undefined; at that width
  // from_chars reports the overflow itself. For 8 bits "255" passes and "256" does not.
  if (r.ec != std::errc() || (bits < 64 && u >= (uint64_t{1} << bits)))
    return {0, RangeError("ParseUint", text)};
  return {u, {}};
}

// Only s is folded, and only its ASCII letters, so word must be given in lower case.
bool LowerIs(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

cause::Result<double> ParseFloatText(std::string_view text, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  if (LowerIs(s, "inf") || LowerIs(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (LowerIs(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Decimal digits with an optional fraction and exponent, or a hexadecimal mantissa with a
    // binary exponent ("0x1p-2").
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    std::string_view body = hex ? s.substr(2) : s;
    // from_chars accepts a minus of its own, so without this test a second sign, as in "+-1",
    // would get through.
    if (body.empty() || body[0] == '+' || body[0] == '-') return {0, SyntaxError("ParseFloat", text)};
    // A hexadecimal text needs its binary exponent: "0x10" fails, while "0x1p-2" gives 1 times
    // 2^-2, or 0.25.
    if (hex && body.find_first_of("pP") == std::string_view::npos)
      return {0, SyntaxError("ParseFloat", text)};
    if (!hex && body.find_first_of("xXpP") != std::string_view::npos)
      return {0, SyntaxError("ParseFloat", text)};
    auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
    // Everything must have been consumed, so "1.5kg" fails. A range result is let through here
    // because the next step has to tell overflow from underflow.
    if (r.ptr != body.data() + body.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
      return {0, SyntaxError("ParseFloat", text)};
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is an error, underflow rounds to zero.
      std::string copy(hex ? std::string("0x") + std::string(body) : std::string(body));
      // from_chars does not say which way the value went out of range, strtod does: "1e999"
      // becomes infinite and fails, "1e-999" becomes 0 and passes. The copy supplies the closing
      // null that a view lacks.
      v = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(v)) return {negative ? -v : v, RangeError("ParseFloat", text)};
    }
  }
  if (negative) v = -v;
  // "1e39" fits a double but not a float, and the caller narrows without looking again. Infinity
  // written as a word is exempt through isfinite.
  if (bits == 32 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
    return {v, RangeError("ParseFloat", text)};
  return {v, {}};
}

// Only these exact spellings count, so "yes" and "tRUE" fail; out keeps its value on failure.
Error ParseBoolText(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue)
    if (text == w) return out = true, Error();
  for (auto w : kFalse)
    if (text == w) return out = false, Error();
  return SyntaxError("ParseBool", text);
}

// Kinds not listed count as 64 bits, so a narrower numeric kind has to be named here or its range
// goes unchecked.
int BitsOf(Kind k) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kUint8:
      return 8;
    case Kind::kInt16:
    case Kind::kUint16:
      return 16;
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kFloat32:
      return 32;
    default:
      return 64;
  }
}

// The caller vouches that obj points at a T. The cast may narrow, which relies on the range test
// already made with BitsOf.
template <class T>
void Store(void* obj, auto v) {
  *static_cast<T*>(obj) = static_cast<T>(v);
}

bool IsDuration(const Type* t) {
  return t == TypeOf<std::chrono::nanoseconds>() || t == TypeOf<types::Duration>();
}

Error SetTimeField(std::string_view text, void* obj, const FieldInfo* field) {
  auto& out = *static_cast<types::Time*>(obj);
  std::string_view layout = "2006-01-02T15:04:05Z07:00", tag;
  if (field && macro::TagValue(field->tag, "time_format", tag) && !tag.empty()) layout = tag;
  // These two layouts are matched before the test for empty text, so an empty text is a syntax
  // error under them but the zero time under any other layout.
  if (LowerIs(layout, "unix") || LowerIs(layout, "unixnano")) {
    auto [n, err] = ParseSigned(text, 64);
    if (err) return err;
    out = LowerIs(layout, "unix") ? types::Time::Unix(n, 0, types::Time::Zone::kLocal)
                                  : types::Time::Unix(0, n, types::Time::Zone::kLocal);
    return {};
  }
  if (text.empty()) {
    out = types::Time();
    return {};
  }
  const types::Zone* zone = &types::LocalZone();
  bool utc = false;
  // A "time_utc" text that is no boolean is ignored, while a zone that fails to load below is an
  // error. With both tags given, "time_location" wins because it is applied last.
  if (field && macro::TagValue(field->tag, "time_utc", tag) && !ParseBoolText(tag, utc) && utc)
    zone = &types::UtcZone();
  if (field && macro::TagValue(field->tag, "time_location", tag)) {
    auto [named, err] = types::LoadZone(tag);
    if (err) return err;
    zone = named;
  }
  auto [t, err] = types::ParseInLocation(layout, text, *zone);
  if (err) return err;
  out = t;
  return {};
}

}  // namespace

Error SetWithProperType(std::string_view text, const Type* t, void* obj, const FieldInfo* field) {
  // Durations and times are matched by exact type ahead of the switch, which sees only the kind.
  // An empty text is an error for a duration, unlike for the numbers and booleans below, where it
  // stores zero or false.
  if (IsDuration(t)) {
    auto [d, err] = ParseDuration(text);
    if (err) return err;
    if (t == TypeOf<types::Duration>())
      static_cast<types::Duration*>(obj)->Nanoseconds = d;
    else
      *static_cast<std::chrono::nanoseconds*>(obj) = std::chrono::nanoseconds(d);
    return {};
  }
  if (t == TypeOf<types::Time>()) return SetTimeField(text, obj, field);
  Kind k = t->kind;
  switch (k) {
    case Kind::kBool: {
      if (text.empty()) return Store<bool>(obj, false), Error();
      return ParseBoolText(text, *static_cast<bool*>(obj));
    }
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      // The width follows the kind, so "300" for an 8-bit field fails here instead of being cut
      // down by Store.
      auto [v, err] = text.empty() ? cause::Result<int64_t>{0, {}} : ParseSigned(text, BitsOf(k));
      if (err) return err;
      if (k == Kind::kInt8) Store<int8_t>(obj, v);
      if (k == Kind::kInt16) Store<int16_t>(obj, v);
      if (k == Kind::kInt32) Store<int32_t>(obj, v);
      if (k == Kind::kInt64) Store<int64_t>(obj, v);
      return {};
    }
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: {
      auto [v, err] = text.empty() ? cause::Result<uint64_t>{0, {}} : ParseUnsigned(text, BitsOf(k));
      if (err) return err;
      if (k == Kind::kUint8) Store<uint8_t>(obj, v);
      if (k == Kind::kUint16) Store<uint16_t>(obj, v);
      if (k == Kind::kUint32) Store<uint32_t>(obj, v);
      if (k == Kind::kUint64) Store<uint64_t>(obj, v);
      return {};
    }
    case Kind::kFloat32:
    case Kind::kFloat64: {
      auto [v, err] = text.empty() ? cause::Result<double>{0, {}} : ParseFloatText(text, BitsOf(k));
      if (err) return err;
      if (k == Kind::kFloat32)
        Store<float>(obj, v);
      else
        Store<double>(obj, v);
      return {};
    }
    case Kind::kString:
      *static_cast<std::string*>(obj) = std::string(text);
      return {};
    case Kind::kRecord:
    case Kind::kWrapper:
    case Kind::kMap:
      return codec::Jsonizer::UnmarshalValue(text, t, obj);
    default:
      return Error::Plain(std::string(kUnknownType));
  }
}

// Reads number and unit pairs from the left and sums them as unsigned nanoseconds, applying the
// sign last: "1h30m" adds 3600000000000 and 1800000000000.
cause::Result<int64_t> ParseDuration(std::string_view text) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  auto invalid = [&] {
    return cause::Result<int64_t>{0, cause::Plainf("time: invalid duration %s", Quote(text))};
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return {0, {}};
  if (s.empty()) return invalid();
  // This is the size of the lowest int64_t, one more than the highest, so that the lowest duration
  // can be read as well.
  constexpr uint64_t kMaxAbs = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The whole part.
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so the product cannot wrap around in 64 bits.
      if (whole > (kMaxAbs - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxAbs) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool had_whole = i > 0;
    // The fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      bool frac_overflow = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits beyond what frac can hold are skipped, not refused; scale stops growing with
        // them, so the value stays right.
        if (!frac_overflow) {
          if (frac > (kMaxAbs - 1) / 10) {
            frac_overflow = true;
          } else {
            frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      had_frac = i > start;
    }
    // Either side of the point may be missing: "1.s" and ".5s" pass, ".s" does not.
    if (!had_whole && !had_frac) return invalid();
    // The unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return {0, cause::Plainf("time: missing unit in duration %s", Quote(text))};
    uint64_t per = 0;
    if (unit == "ns")
      per = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      per = 1000;
    else if (unit == "ms")
      per = 1000000;
    else if (unit == "s")
      per = 1000000000;
    else if (unit == "m")
      per = 60000000000;
    else if (unit == "h")
      per = 3600000000000;
    else
      return {0, cause::Plainf("time: unknown unit %s in duration %s", Quote(unit), Quote(text))};
    // Dividing the limit tests the product without forming it, as it could overflow.
    if (whole > kMaxAbs / per) return invalid();
    uint64_t v = whole * per;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale is 10, so 5 * (3600000000000 / 10) adds 1800000000000. The
      // cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kMaxAbs) return invalid();
    }
    total += v;
    if (total > kMaxAbs) return invalid();
    s = s.substr(u);
  }
  // A total of exactly 2^63 is valid only with a minus sign.
  if (!negative && total > kMaxAbs - 1) return invalid();
  return {negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total), {}};
}

}  // namespace mesh::http
