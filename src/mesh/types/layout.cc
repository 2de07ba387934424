// The reference-time layout reader.
#include "mesh/types/layout.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "mesh/types/layout_chunk.h"

namespace mesh::types {
namespace {

using internal::Chunk;
using internal::DaysIn;
using internal::IsDigit;
using internal::IsLeap;
using internal::NextChunk;
using internal::Std;
using enum internal::Std;

// Turns a text into an instant by walking a layout and the text side by side. ParseInLocation
// takes one element at a time from NextChunk, matches the literal text before it with Skip, and
// lets small readers cut the element's characters off the front of the value. The date fields are
// settled only after the loop, because elements may come in any order. Civil then counts the
// fields as seconds as if they were UTC, and a zone found in the text, or else the zone passed in,
// decides the shift to the real instant.
constexpr std::string_view kLongMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The index of the table's name that value begins with, without regard to ASCII case.
bool Lookup(const std::string_view* table, size_t n, std::string_view& value, int& index) {
  // No name in a table is the start of another one there, so the order of the entries cannot
  // change the match. "June" against the short names takes "Jun" and leaves "e" in value.
  for (size_t i = 0; i < n; ++i) {
    std::string_view name = table[i];
    if (value.size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) {
      char a = value[k], b = name[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) {
      value.remove_prefix(name.size());
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// One or (unless fixed) two leading digits.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out changes. Two digits are taken when present, so "123" gives 12 and
  // leaves "3"; "7:" gives 7, or fails when fixed.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Up to three leading digits (exactly three when fixed).
bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigit(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  s.remove_prefix(i);
  out = n;
  return true;
}

// A signed decimal of a fixed piece of text.
bool Atoi(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits keep v below 10^18, so it cannot overflow int64_t. A lone sign is empty by
  // now and fails.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

// The fraction at the front of value ("." or "," and digits, n bytes in all), in nanoseconds.
bool Nanoseconds(std::string_view value, size_t n, int64_t& ns, bool& range) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  // n counts the separator, so 10 stands for nine digits; further digits are cut off, not rounded.
  if (n > 10) n = 10;
  if (!Atoi(value.substr(1, n - 1), ns)) return false;
  // Atoi accepts a sign, so ".-12" arrives here as -12 and is reported through range, which the
  // caller tests before ok.
  if (ns < 0) return range = true, true;
  // Scales a short fraction up to nine digits: ".25" has n = 3 and ns = 25, and seven
  // multiplications give 250000000.
  for (size_t i = n; i < 10; ++i) ns *= 10;
  return true;
}

// The blanks of the layout's literal text match any run of blanks; other characters themselves.
bool Skip(std::string_view& value, std::string_view prefix) {
  auto cut = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // The end of the value also satisfies a blank in the layout; while text remains, at least
      // one blank must be there.
      if (!value.empty() && value[0] != ' ') return false;
      cut(prefix);
      cut(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// The length of a zone abbreviation at the front of value; 0 when there is none.
size_t SignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  size_t i = 1;
  int64_t x = 0;
  while (IsDigit(value, i)) {
    x = x * 10 + (value[i] - '0');
    // Stopping as soon as x passes 12 also keeps it from overflowing on a long run of digits.
    if (x > 12) return 0;
    ++i;
  }
  return i == 1 ? 0 : i;
}

// Names with lower-case letters are tested first because they would break the count of capitals
// below. "GMT" may carry an offset: "GMT+3" gives 3 + 2 = 5, and when the offset is unusable only
// "GMT" is taken.
size_t ZoneAbbrev(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  if (value.starts_with("GMT")) return 3 + (value.size() > 3 ? SignedOffset(value.substr(3)) : 0);
  if (value[0] == '+' || value[0] == '-') return SignedOffset(value);
  // Counting up to six tells a five-letter name from a longer word, which gives 0.
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return value[3] == 'T' || value.starts_with("WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// The offset that zone gives an abbreviation around the civil time (read as an instant): first a
// span of that name in effect at the instant it gives, else any span of that name within a year.
bool OffsetOfAbbrev(const Zone& zone, std::string_view name, int64_t civil, int64_t& offset) {
  // 366 days, so that the window covers a full year even across a leap day.
  constexpr int64_t kYear = 366 * 86400;
  bool any = false;
  int64_t any_offset = 0;
  Zone::Span span = zone.At(civil - kYear);
  // The walk goes from span to span, starting a year before the civil time; the limit bounds the
  // work in a zone with many changes.
  for (int n = 0; n < 32; ++n) {
    if (span.abbrev == name) {
      // The civil time is turned into an instant with this span's own offset, and the span fits
      // only if it covers that instant. With offset -18000, civil 100000 stands for the instant
      // 118000.
      const int64_t at = civil - span.offset;
      if (at >= span.begin && at < span.end) return offset = span.offset, true;
      // Only the first span of that name is kept as the fallback; the walk goes on, since a later
      // one may fit exactly.
      if (!any) any = true, any_offset = span.offset;
    }
    // Tested after the name, so the span that reaches past the window is still considered. A span
    // that does not move forward ends the walk too.
    if (span.end > civil + kYear || span.end <= span.begin) break;
    span = zone.At(span.end);
  }
  if (any) offset = any_offset;
  return any;
}

// Seconds since 1970-01-01 with no zone applied; the date must already be valid. 1970-01-02
// 01:00:00 gives 86400 + 3600 = 90000.
int64_t Civil(int64_t year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const sys_days d{std::chrono::year{static_cast<int>(year)} /
                   std::chrono::month{static_cast<unsigned>(month)} /
                   std::chrono::day{static_cast<unsigned>(day)}};
  return static_cast<int64_t>(d.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

cause::Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Zone& zone) {
  // layout and value shrink as they are read, so the full texts are kept here for the messages.
  const std::string_view whole_layout = layout, whole_value = value;
  auto cannot = [&](std::string_view elem_value, std::string_view elem_layout) {
    return cause::Result<Time>{
        {},
        cause::Error::Plain("parsing time " + cause::Quote(whole_value) + " as " +
                            cause::Quote(whole_layout) + ": cannot parse " + cause::Quote(elem_value) +
                            " as " + cause::Quote(elem_layout))};
  };
  auto failed = [&](const std::string& message) {
    return cause::Result<Time>{{},
                               cause::Error::Plain("parsing time " + cause::Quote(whole_value) + message)};
  };
  int64_t year = 0, nsec = 0;
  // -1 marks a date field the text has not given. 0 would not do: a day "00" must reach the range
  // check below instead of becoming the default 1.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0;
  bool am = false, pm = false, utc = false;
  int64_t zone_offset = -1;
  bool has_offset = false;
  std::string_view zone_name;
  while (true) {
    Chunk c = NextChunk(layout);
    // Skip has already cut off what matched, so the message quotes the rest of the value against
    // the whole literal text.
    if (!Skip(value, c.prefix)) return cannot(value, c.prefix);
    // The last chunk holds the remaining layout as its prefix, so whatever is left of value now is
    // surplus.
    if (c.std == kNone) {
      if (!value.empty()) return failed(": extra text: " + cause::Quote(value));
      break;
    }
    // Must come before the switch, because the second's case looks ahead from here.
    layout = c.suffix;
    // A case may cut value before it fails; hold keeps the text from the start of the element for
    // the message.
    const std::string_view hold = value;
    const char* range = nullptr;
    bool ok = true;
    int index = 0;
    switch (c.std) {
      case kYear: {
        int64_t y = 0;
        if (value.size() < 2 || !Atoi(value.substr(0, 2), y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // 69 becomes 1969 and 68 becomes 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        // The digit test bars a sign, which Atoi alone would accept, as in "-123".
        if (value.size() < 4 || !IsDigit(value, 0) || !Atoi(value.substr(0, 4), year)) {
          ok = false;
          break;
        }
        value.remove_prefix(4);
        break;
      case kMonth:
        ok = Lookup(kShortMonths, 12, value, index);
        month = index + 1;
        break;
      case kLongMonth:
        ok = Lookup(kLongMonths, 12, value, index);
        month = index + 1;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, c.std == kZeroMonth, month);
        // DaysIn later uses month as a table index, so nothing outside 1 to 12 may pass.
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case kWeekDay:
        // The name must be known, but index is dropped: a weekday that does not fit the date is no
        // error.
        ok = Lookup(kShortDays, 7, value, index);
        break;
      case kLongWeekDay:
        ok = Lookup(kLongDays, 7, value, index);
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (c.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's range is checked after the loop, once month and year are known.
        ok = GetNum(value, c.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2; ++i)
          if (c.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum3(value, c.std == kZeroYearDay, yday);
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (hour < 0 || hour >= 24) range = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, c.std == kZeroHour12, hour);
        // 0 passes as well as 12. The shift for AM or PM waits until after the loop, since the
        // marker may stand before the hour.
        if (hour < 0 || hour > 12) range = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, c.std == kZeroMinute, minute);
        if (minute < 0 || minute >= 60) range = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, c.std == kZeroSecond, second);
        if (!ok) break;
        if (second < 0 || second >= 60) {
          range = "second";
          break;
        }
        // A fraction in the text that the layout does not name.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          Std next = NextChunk(layout).std;
          // A fraction that the layout names next is left to its own case. Otherwise it is taken
          // here: "05.25" read with "05" gives second 5 and nsec 250000000.
          if (next == kFracSecond0 || next == kFracSecond9) break;
          size_t n = 2;
          while (IsDigit(value, n)) ++n;
          bool out_of_range = false;
          ok = Nanoseconds(value, n, nsec, out_of_range);
          if (out_of_range) range = "fractional second";
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == (c.std == kPM ? "PM" : "pm"))
          pm = true;
        else if (p == (c.std == kPM ? "AM" : "am"))
          am = true;
        else
          ok = false;
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        // Only the elements written with "Z" accept it as UTC; for the others below it would count
        // as a wrong sign.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        // Each branch checks the length before it cuts, since substr throws past the end. Forms
        // without seconds keep "00", so one conversion serves them all.
        std::string_view sign, hh, mm, ss = "00";
        const bool colon = c.std == kISO8601ColonTZ || c.std == kNumColonTZ;
        const bool short_tz = c.std == kNumShortTZ || c.std == kISO8601ShortTZ;
        const bool colon_seconds = c.std == kISO8601ColonSecondsTZ || c.std == kNumColonSecondsTZ;
        const bool seconds = c.std == kISO8601SecondsTZ || c.std == kNumSecondsTz;
        if (colon) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), value.remove_prefix(6);
        } else if (short_tz) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00", value.remove_prefix(3);
        } else if (colon_seconds) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (seconds) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), value.remove_prefix(5);
        }
        int h = 0, m = 0, s = 0;
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s);
        // "-07:30" gives (7 * 60 + 30) * 60 = 27000, negated below to -27000.
        zone_offset = (h * 60 + m) * 60 + s;
        has_offset = true;
        if (sign[0] == '-')
          zone_offset = -zone_offset;
        else if (sign[0] != '+')
          ok = false;
        break;
      }
      case kTZ: {
        // Goes before ZoneAbbrev, which would take "UTC" for an ordinary three-letter name to look
        // up in the zone.
        if (value.starts_with("UTC")) {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = ZoneAbbrev(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // One byte for the separator: ".000" needs four bytes of value.
        const size_t n = 1 + c.digits;
        if (value.size() < n) {
          ok = false;
          break;
        }
        bool out_of_range = false;
        ok = Nanoseconds(value, n, nsec, out_of_range);
        if (out_of_range) range = "fractional second";
        value.remove_prefix(n);
        break;
      }
      case kFracSecond9: {
        // A missing fraction is no failure; value and nsec stay as they are.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) break;
        size_t i = 0;
        while (IsDigit(value, i + 1)) ++i;
        bool out_of_range = false;
        ok = Nanoseconds(value, 1 + i, nsec, out_of_range);
        if (out_of_range) range = "fractional second";
        value.remove_prefix(1 + i);
        break;
      }
      default:
        break;
    }
    // Tested before ok, because a number that was read well but lies out of range leaves ok true.
    if (range) return failed(": " + std::string(range) + " out of range");
    if (!ok) return cannot(hold, c.element);
  }
  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0; an hour already above 12 is not shifted.
  if (pm && hour < 12)
    hour += 12;
  else if (am && hour == 12)
    hour = 0;

  if (yday >= 0) {
    static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
    int m = 0, d = 0;
    if (IsLeap(year)) {
      // The table describes a common year. In a leap year day 60 is set directly as 29 February,
      // and later days move down by one, so 366 becomes 365.
      if (yday == 31 + 29) {
        m = 2, d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return failed(": day-of-year out of range");
    if (m == 0) {
      // The estimate is at most one month low. Day 60 of a common year gives 59 / 31 + 1 = 2;
      // kBefore[2] is 59, less than 60, so the month is 3 and the day 60 - 59 = 1.
      m = (yday - 1) / 31 + 1;
      if (kBefore[m] < yday) ++m;
      d = yday - kBefore[m - 1];
    }
    if (month >= 0 && month != m) return failed(": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return failed(": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(month, year)) return failed(": day out of range");

  const int64_t civil = Civil(year, month, day, hour, minute, second);
  // Compared by address: an equal copy of the local zone does not count as local.
  const bool local = &zone == &LocalZone();
  // A UTC marker outranks an offset, an offset outranks an abbreviation, and the zone's own rules
  // come last.
  if (utc) return {Time::Unix(civil, nsec, Time::Zone::kUTC), {}};
  if (has_offset) {
    const int64_t at = civil - zone_offset;
    const bool own = local && zone.At(at).offset == zone_offset;
    return {Time::Unix(at, nsec, own ? Time::Zone::kLocal : Time::Zone::kUTC), {}};
  }
  if (!zone_name.empty()) {
    int64_t offset = 0;
    if (OffsetOfAbbrev(zone, zone_name, civil, offset))
      return {Time::Unix(civil - offset, nsec, local ? Time::Zone::kLocal : Time::Zone::kUTC), {}};
    int64_t hours = 0;
    // Reached when the zone does not use the name: "GMT+3" gives 3 * 3600 = 10800, other names
    // keep 0.
    if (zone_name.size() > 3 && zone_name.starts_with("GMT") && Atoi(zone_name.substr(3), hours))
      offset = hours * 3600;
    return {Time::Unix(civil - offset, nsec, Time::Zone::kUTC), {}};
  }
  return {Time::Unix(CivilToUnix(zone, civil), nsec, local ? Time::Zone::kLocal : Time::Zone::kUTC), {}};
}

}  // namespace mesh::types
