// Instants and spans of time as the shared records carry them; JSON writes both as milliseconds.
#include "mesh/types/time.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "mesh/cause/format.h"
#include "mesh/types/layout.h"
#include "mesh/types/layout_chunk.h"

namespace mesh::types {

namespace {

using internal::DaysIn;
using internal::IsDigit;

constexpr int64_t kNanosPerSecond = 1000000000;

// Integer division in C++ truncates toward zero, which would put instants before 1970 in the wrong
// second or day. With a remainder and differing signs the quotient goes one lower: -1500 by 1000
// truncates to -1 and becomes -2.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (year 0 and negative years allowed).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no later month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 is the day count of 1970-01-01 from 0000-03-01.
  // For that date y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + doe - 719468;
}

// The proleptic Gregorian date of the day days after 1970-01-01.
void CivilFromDays(int64_t days, int64_t& y, int64_t& m, int64_t& d) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the corrections it would give 400, a year outside
  // the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

// The local zone's offset from UTC at the instant, in seconds (0 when the zone cannot tell).
int64_t LocalOffset(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The comparison catches a second count that a narrower time_t cannot hold, and localtime_r
  // returns null when it cannot convert.
  if (t != unix_seconds || !localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

}  // namespace

cause::Result<int64_t> ParseInt(std::string_view text) {
  auto fail = [&](const char* why) {
    return cause::Result<int64_t>{
        0, cause::Error::Plain("strconv.ParseInt: parsing " + cause::Quote(text) + ": " + why)};
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Tests before multiplying, so v never wraps. The loop goes on after an overflow so that a
    // later non-digit is still reported as invalid syntax rather than as out of range.
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      overflow = true;
    } else {
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return fail("value out of range");
  // Negates while still unsigned, because the magnitude 2^63 of the lowest value has no positive
  // int64_t form.
  return {neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v), {}};
}

Time Time::Unix(int64_t sec, int64_t nsec, Zone zone) {
  Time t;
  t.sec_ = sec + FloorDiv(nsec, kNanosPerSecond);
  // Brings the nanoseconds into 0 to 999999999 by the same floor that adjusted the seconds: sec 0
  // with nsec -1 becomes second -1 and 999999999.
  t.nsec_ = static_cast<int32_t>(nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond);
  t.zone_ = zone;
  return t;
}

Time Time::UnixMilli(int64_t ms) {
  // The remainder is taken directly: multiplying the seconds back would overflow at the earliest
  // millisecond count.
  int64_t rem = ms % 1000;
  // For -1 ms the remainder becomes 999 while FloorDiv gives second -1; UnixMilliseconds turns
  // that back into 0 * 1000 + (999 - 1000) = -1.
  if (rem < 0) rem += 1000;
  return Unix(FloorDiv(ms, 1000), rem * 1000000, Zone::kLocal);
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Unix(0, ns.count(), Zone::kLocal);
}

int64_t Time::UnixMilliseconds() const {
  // Before 1970 with a part second, count from the next second down, so that the earliest
  // millisecond count (-9223372036854775808) does not overflow on its way.
  if (sec_ < 0 && nsec_ > 0) return (sec_ + 1) * 1000 + (nsec_ / 1000000 - 1000);
  return sec_ * 1000 + nsec_ / 1000000;
}

std::string Time::MarshalJSON() const { return std::to_string(UnixMilliseconds()); }

cause::Result<Time> Time::Parse(std::string_view text) {
  if (text.empty() || text == "null" || text == "undefined") return {Time(), {}};
  // Length alone picks the reader, before any character is looked at; a 13-digit millisecond count
  // matches no case and reaches ParseInt.
  switch (text.size()) {
    case 8:
      return ParseInLocation("15:04:05", text, UtcZone());
    case 10:
      return ParseInLocation("2006-01-02", text, UtcZone());
    case 19:
      return ParseInLocation("2006-01-02 15:04:05", text, UtcZone());
    case 25: {
      // An RFC 3339 text of this length: seconds and a zone offset ("2024-05-01T08:30:00+08:00"),
      // or a fraction and "Z".
      Time t;
      if (cause::Error err = t.UnmarshalText(text)) return {Time(), cause::DeError(err)};
      return {t, {}};
    }
    default:
      break;
  }
  auto ms = ParseInt(text);
  if (ms.err) return {Time(), ms.err};
  return {UnixMilli(ms.value), {}};
}

cause::Error Time::UnmarshalJSON(std::string_view raw) {
  auto t = Parse(raw);
  if (t.err) return cause::ErrorOf(t.err);
  *this = t.value;
  return {};
}

cause::Result<std::string> Time::MarshalText() const {
  int64_t offset = zone_ == Zone::kLocal ? LocalOffset(sec_) : 0;
  // Has to happen before the offset is added below, so that the clock fields and the closing "Z"
  // both speak of UTC.
  if (offset % 60 != 0) offset = 0;
  const int64_t sec = sec_ + offset;
  const int64_t days = FloorDiv(sec, 86400);
  const int64_t of_day = sec - days * 86400;
  int64_t year = 0, month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  // Checked after the zone shift, since the offset can move an instant across New Year. It also
  // keeps the year within the four digits of the format.
  if (year < 0 || year > 9999)
    return {"", cause::Errorf("Time.MarshalText: year %d outside of range [0,9999]", year)};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year),
                        static_cast<int>(month), static_cast<int>(day), static_cast<int>(of_day / 3600),
                        static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nsec_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nsec_));
    std::string_view fraction(buf);
    // ".123000000" is cut to ".123". The branch runs only for a nonzero nsec_, so a nonzero digit
    // is there to stop at and the point never stands alone.
    out += fraction.substr(0, fraction.find_last_not_of('0') + 1);
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    const int64_t minutes = offset < 0 ? -offset / 60 : offset / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(minutes / 60),
                  static_cast<int>(minutes % 60));
    out += buf;
  }
  return {std::move(out), {}};
}

cause::Error Time::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = Time();
    return {};
  }
  auto fail = [&](std::string_view why) {
    return cause::ErrorOf(
        cause::Error::Plain("parsing time " + cause::Quote(text) + " as RFC 3339: " + std::string(why)));
  };
  size_t i = 0;
  // The next n digits as a number; false when they are not all there.
  auto digits = [&](size_t n, int64_t& v) {
    // On failure i may already have moved; that does no harm because the callers give up at once.
    v = 0;
    for (size_t k = 0; k < n; ++k, ++i) {
      if (!IsDigit(text, i)) return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  auto literal = [&](std::string_view any_of) {
    if (i >= text.size() || any_of.find(text[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!digits(4, year) || !literal("-") || !digits(2, month) || !literal("-") || !digits(2, day) ||
      !literal("Tt ") || !digits(2, hour) || !literal(":") || !digits(2, minute) || !literal(":") ||
      !digits(2, second)) {
    return fail("bad layout");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t nsec = 0;
  if (literal(".")) {
    if (!IsDigit(text, i)) return fail("bad fraction");
    // The weight of the first fraction digit, so ".5" gives 500000000. After nine digits scale is
    // 0 and further digits are consumed without effect.
    int64_t scale = 100000000;
    for (; IsDigit(text, i); ++i, scale /= 10) nsec += (text[i] - '0') * scale;
  }
  int64_t offset = 0;
  bool utc = true;
  if (!literal("Zz")) {
    if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return fail("bad time zone");
    const bool negative = text[i++] == '-';
    int64_t oh, om;
    if (!digits(2, oh) || !literal(":") || !digits(2, om)) return fail("bad time zone");
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (negative ? -1 : 1) * (oh * 3600 + om * 60);
    utc = false;
  }
  if (i != text.size()) return fail("extra text");
  // The written clock is ahead of UTC by the offset, hence the subtraction: 08:30:00+08:00 is
  // 00:30:00 UTC.
  const int64_t sec = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Asks for the local offset at this very instant, because daylight saving can give the same zone
  // different offsets over the year.
  const bool local = !utc && LocalOffset(sec) == offset;
  *this = Unix(sec, nsec, local ? Zone::kLocal : Zone::kUTC);
  return {};
}

std::string Duration::MarshalJSON() const { return std::to_string(Nanoseconds / 1000000); }

cause::Error Duration::UnmarshalJSON(std::string_view raw) {
  auto ms = ParseInt(raw);
  if (ms.err) return cause::ErrorOf(ms.err);
  constexpr int64_t kScale = 1000000;
  // Compared by division, as the product itself could overflow: 9223372036854 ms still fits and
  // 9223372036855 is refused.
  if (ms.value > std::numeric_limits<int64_t>::max() / kScale ||
      ms.value < std::numeric_limits<int64_t>::min() / kScale) {
    return cause::Errorf("Duration of %s milliseconds is out of range", raw);
  }
  Nanoseconds = ms.value * kScale;
  return {};
}

}  // namespace mesh::types
