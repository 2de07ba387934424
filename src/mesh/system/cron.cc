// Cron schedules: the bounded parser and the search for the next matching second.
#include "mesh/system/cron.h"

#include <array>
#include <bit>
#include <chrono>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace mesh::system {
namespace {

// The field search counts in clock-face seconds, where a day has 86400 of them even on a
// daylight-saving change; Next adds the zone's offset before the search and takes it off
// afterwards.
constexpr int64_t kDay = 86400;

// Floor division for negative civil times.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The fields are views into text, not copies, so text must outlive them. Runs of blanks separate
// once, and blanks at either end make no field.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // After trailing blanks i is already at the end and equals start; without this test an empty
    // field would be counted and a valid expression refused.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// The limits of one field, both inclusive. ParseField also builds one without names to check a
// step.
struct Bounds {
  const char* name;
  int min;
  int max;
  const std::string_view* names;  // names[i] stands for min + i; null when the field has none
};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// In the order of the text: Parse pairs fields[i] with kFields[i], and its indexes 3 and 5, the
// two day fields, rely on this order.
const Bounds kFields[6] = {
    {"seconds", 0, 59, nullptr},
    {"minutes", 0, 59, nullptr},
    {"hours", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr},
    {"month", 1, 12, kMonthNames.data()},
    {"day of week", 0, 6, kWeekdayNames.data()},
};

// A value of the field: digits (at most three) or one of its names.
cause::Result<int> Value(std::string_view text, const Bounds& bounds) {
  // Names must match whole, in either case: "feb" is found at i = 1 and gives 1 + 1 = 2, "TUE" at
  // i = 2 gives 0 + 2 = 2.
  if (bounds.names) {
    for (int i = 0; i <= bounds.max - bounds.min; ++i) {
      if (EqualFold(text, bounds.names[i])) return {bounds.min + i, {}};
    }
  }
  // Three digits keep value at 999 or less, so the sum below cannot overflow. The empty text of a
  // stray comma or of a leading "-" is refused here too.
  if (text.empty() || text.size() > 3)
    return {0, cause::Errorf("Cron %s value %q is not valid", bounds.name, text)};
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, cause::Errorf("Cron %s value %q is not valid", bounds.name, text)};
    value = value * 10 + (c - '0');
  }
  if (value < bounds.min || value > bounds.max) {
    return {0, cause::Errorf("Cron %s value %d is out of range %d-%d", bounds.name, value, bounds.min,
                             bounds.max)};
  }
  return {value, {}};
}

// star is more than "all bits set": it records that the field was a bare "*" or "?", which decides
// how the two day fields combine in MatchesDay.
struct FieldBits {
  uint64_t bits = 0;
  bool star = false;
};

// One field: a comma list of ranges, each with an optional step.
cause::Result<FieldBits> ParseField(std::string_view text, const Bounds& bounds, bool question_allowed) {
  FieldBits out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view range = part;
    int step = 1;
    bool stepped = false;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      std::string_view step_text = part.substr(slash + 1);
      // A step runs from 1 to the number of values in the field, 1-60 for seconds. Refusing 0 is
      // what lets the loop that sets the bits end.
      Bounds step_bounds{bounds.name, 1, bounds.max - bounds.min + 1, nullptr};
      auto [value, err] = Value(step_text, step_bounds);
      if (err) return {{}, cause::Errorf("Cron %s step %q is not valid", bounds.name, step_text)};
      step = value;
      stepped = true;
    }
    int low = bounds.min;
    int high = bounds.max;
    if (range == "*" || (question_allowed && range == "?")) {
      if (!stepped && text.size() == range.size()) out.star = true;
    } else {
      size_t dash = range.find('-');
      auto [first, err] = Value(range.substr(0, dash), bounds);
      if (err) return {{}, err};
      low = first;
      if (dash != std::string_view::npos) {
        auto [last, last_err] = Value(range.substr(dash + 1), bounds);
        if (last_err) return {{}, last_err};
        high = last;
      } else if (!stepped) {
        // A lone value is a range of one. With a step, high stays at the field's end: minutes
        // "5/15" gives 5, 20, 35 and 50.
        high = low;
      }
      if (low > high) {
        return {{}, cause::Errorf("Cron %s range %q runs backwards", bounds.name, range)};
      }
    }
    // v is at most 59, so the shift stays within 64 bits. Parts of a comma list are merged, and
    // overlapping values do no harm.
    for (int v = low; v <= high; v += step) out.bits |= uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {out, {}};
}

// A span of "@every": digits and a unit, repeated; whole seconds, at least one.
cause::Result<int64_t> ParseEvery(std::string_view text) {
  auto bad = [&] { return cause::Result<int64_t>{0, cause::Errorf("Cron span %q is not valid", text)}; };
  if (text.empty()) return bad();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total_ns = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t digits = i;
    int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Leaves room for the next digit whatever it is: n * 10 + 9 still fits.
      if (n > (kMax - 9) / 10) return bad();
      n = n * 10 + (text[i] - '0');
      ++i;
    }
    if (i == digits) return bad();
    size_t unit_start = i;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
    // The unit reaches to the next digit, so "1h30m" splits into 1, "h", 30, "m". "1.5h" yields
    // the unit "." and "90" an empty one; both are refused.
    std::string_view unit = text.substr(unit_start, i - unit_start);
    int64_t scale = 0;
    if (unit == "h")
      scale = 3600'000'000'000;
    else if (unit == "m")
      scale = 60'000'000'000;
    else if (unit == "s")
      scale = 1'000'000'000;
    else if (unit == "ms")
      scale = 1'000'000;
    else if (unit == "us" || unit == "\xC2\xB5s")
      scale = 1'000;
    else if (unit == "ns")
      scale = 1;
    else
      return bad();
    // Tested by division before multiplying, so neither n * scale nor the running total can
    // overflow.
    if (n > (kMax - total_ns) / scale) return bad();
    total_ns += n * scale;
  }
  // The fraction is dropped from the total, not from each part: "1500ms" becomes 1 second,
  // "500ms500ms" also 1, and "999ms" is refused.
  int64_t seconds = total_ns / 1'000'000'000;
  if (seconds < 1) return {0, cause::Errorf("Cron span %q is shorter than one second", text)};
  if (seconds > kMaxEverySeconds) {
    return {0, cause::Errorf("Cron span %q is longer than %d years", text, kCronHorizonYears)};
  }
  return {seconds, {}};
}

// Gives the six-field text of a descriptor, which Parse then treats like any other expression. The
// match is case-sensitive; an empty result means the name is unknown.
std::string_view Descriptor(std::string_view name) {
  if (name == "@yearly" || name == "@annually") return "0 0 0 1 1 *";
  if (name == "@monthly") return "0 0 0 1 * *";
  if (name == "@weekly") return "0 0 0 * * 0";
  if (name == "@daily" || name == "@midnight") return "0 0 0 * * *";
  if (name == "@hourly") return "0 0 * * * *";
  return {};
}

// The lowest set bit of mask at or above from; -1 when none.
int NextBit(uint64_t mask, int from) {
  if (from >= 64) return -1;
  uint64_t rest = mask & (~uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

}  // namespace

// Peels the text from the front: a zone prefix, then a descriptor, then six fields. A failure
// returns an empty schedule beside the error.
cause::Result<CronSchedule> CronSchedule::Parse(std::string_view text) {
  if (text.size() > kMaxCronText) {
    return {{}, cause::Errorf("Cron expression longer than %d characters", static_cast<int>(kMaxCronText))};
  }
  std::vector<std::string_view> fields = Split(text);
  CronSchedule out;
  if (!fields.empty() && (fields[0].starts_with("CRON_TZ=") || fields[0].starts_with("TZ="))) {
    std::string_view name = fields[0].substr(fields[0].find('=') + 1);
    if (fields.size() == 1)
      return {{}, cause::Errorf("Cron time zone %s has no schedule after it", fields[0])};
    auto [zone, err] = types::LoadZone(name);
    if (err) return {{}, cause::Errorf("provided bad location %s: %s", name, err.Text())};
    out.zone_ = zone;
    // With the prefix gone, the checks below see the same fields as for a text without one.
    fields.erase(fields.begin());
  }
  if (!fields.empty() && fields[0].starts_with("@")) {
    if (fields[0] == "@every") {
      if (fields.size() != 2) return {{}, cause::Errorf("Cron descriptor @every takes one span: %q", text)};
      auto [seconds, err] = ParseEvery(fields[1]);
      if (err) return {{}, err};
      // The field masks stay zero for such a schedule; Next must therefore test every_ before it
      // looks at them.
      out.every_ = seconds;
      return {out, {}};
    }
    // These descriptors stand alone: "@daily 5" is refused as unknown.
    std::string_view expanded = fields.size() == 1 ? Descriptor(fields[0]) : std::string_view();
    if (expanded.empty()) return {{}, cause::Errorf("Cron descriptor %q is not known", text)};
    fields = Split(expanded);
  }
  if (fields.size() != 6) {
    return {{},
            cause::Errorf("Cron expression needs 6 fields (seconds first), found %d: %q",
                          static_cast<int>(fields.size()), text)};
  }
  FieldBits bits[6];
  for (int i = 0; i < 6; ++i) {
    auto [field, err] = ParseField(fields[i], kFields[i], i == 3 || i == 5);
    if (err) return {{}, err};
    bits[i] = field;
  }
  out.seconds_ = bits[0].bits;
  out.minutes_ = bits[1].bits;
  // The narrowing loses nothing: the highest bits are 23 for hours, 31 for days, 12 for months and
  // 6 for weekdays.
  out.hours_ = static_cast<uint32_t>(bits[2].bits);
  out.days_ = static_cast<uint32_t>(bits[3].bits);
  out.months_ = static_cast<uint16_t>(bits[4].bits);
  out.weekdays_ = static_cast<uint8_t>(bits[5].bits);
  out.day_star_ = bits[3].star || bits[5].star;
  return {out, {}};
}

// "0 0 0 13 * 5" has no star, so it matches each 13th and each Friday. In "0 0 0 13 * *" the
// weekday star sets every weekday bit, and requiring both leaves the 13th alone.
bool CronSchedule::MatchesDay(int64_t days_since_epoch) const {
  using namespace std::chrono;
  sys_days day{days{days_since_epoch}};
  year_month_day ymd{day};
  bool dom = (days_ >> static_cast<unsigned>(ymd.day())) & 1;
  bool dow = (weekdays_ >> weekday{day}.c_encoding()) & 1;
  return day_star_ ? dom && dow : dom || dow;
}

// Takes and returns clock-face seconds, and from itself may match. c only moves forward, and after
// each move the checks restart at the month, since the move may have entered a new day, month or
// year.
std::optional<int64_t> CronSchedule::NextCivil(int64_t from) const {
  using namespace std::chrono;
  int64_t c = from;
  const int end_year =
      static_cast<int>(year_month_day{sys_days{days{FloorDiv(from, kDay)}}}.year()) + kCronHorizonYears;
  // Each step moves c to the next candidate of one field; the horizon bounds the steps.
  while (true) {
    int64_t day_number = FloorDiv(c, kDay);
    int64_t second_of_day = c - day_number * kDay;
    year_month_day ymd{sys_days{days{day_number}}};
    // Ends the search for dates that never come, such as February 30.
    if (static_cast<int>(ymd.year()) > end_year) return std::nullopt;
    if (!((months_ >> static_cast<unsigned>(ymd.month())) & 1)) {
      // Going to day 1 before adding the month matters: January 31 plus a month would be February
      // 31, which converts to a day in March and skips February.
      year_month_day first{ymd.year() / ymd.month() / 1};
      c = sys_days{first + months{1}}.time_since_epoch().count() * kDay;
      continue;
    }
    if (!MatchesDay(day_number)) {
      c = (day_number + 1) * kDay;
      continue;
    }
    int hour = static_cast<int>(second_of_day / 3600);
    int minute = static_cast<int>(second_of_day % 3600 / 60);
    int second = static_cast<int>(second_of_day % 60);
    if (!((hours_ >> hour) & 1)) {
      int next = NextBit(hours_, hour + 1);
      // Lands on the start of the hour so that no earlier minute or second is missed. With hours 9
      // and 17, 10:30:20 moves to 17:00:00, and 18:00:00 to the next midnight.
      c = next < 0 ? (day_number + 1) * kDay : day_number * kDay + next * 3600;
      continue;
    }
    int64_t hour_start = day_number * kDay + hour * 3600;
    if (!((minutes_ >> minute) & 1)) {
      int next = NextBit(minutes_, minute + 1);
      c = next < 0 ? hour_start + 3600 : hour_start + next * 60;
      continue;
    }
    int64_t minute_start = hour_start + minute * 60;
    if (!((seconds_ >> second) & 1)) {
      int next = NextBit(seconds_, second + 1);
      c = next < 0 ? minute_start + 60 : minute_start + next;
      continue;
    }
    return c;
  }
}

std::optional<int64_t> CronSchedule::Next(int64_t after, const Zone& scheduler_zone) const {
  // Instants beyond ten thousand years either way are not scheduled.
  constexpr int64_t kLimit = int64_t{10000} * 366 * kDay;
  if (after > kLimit || after < -kLimit) return std::nullopt;
  // Counted from the given instant, not from a fixed origin, so no zone plays a part.
  if (every_ > 0) return after + every_;
  // Masks are empty in a schedule that Parse did not fill. With no second set, the search would
  // otherwise creep minute by minute to the horizon.
  if (seconds_ == 0 || minutes_ == 0 || hours_ == 0 || months_ == 0) return std::nullopt;
  const Zone& zone = zone_ ? *zone_ : scheduler_zone;
  // Over each span of one offset the clock face runs with real time: the first match on the face
  // within the span is the next run; a face time that no span shows (a gap) never matches, one
  // that two spans show (clocks going back) matches in both.
  const int64_t horizon = after + int64_t{kCronHorizonYears} * 366 * kDay;
  int64_t at = after + 1;
  for (int spans = 0; spans < 8 * kCronHorizonYears + 8 && at <= horizon; ++spans) {
    const Zone::Span span = zone.At(at);
    std::optional<int64_t> civil = NextCivil(at + span.offset);
    if (!civil) return std::nullopt;
    const int64_t instant = *civil - span.offset;
    // Past the span's end the offset no longer holds. If clocks jump from 02:00 to 03:00, a match
    // at 02:30 computes to half an hour after the end; it is dropped and the search resumes at the
    // change, where the face shows 03:00.
    if (instant < span.end) return instant;
    // A span that does not end after at would bring no progress, so the search gives up.
    if (span.end <= at) return std::nullopt;
    at = span.end;
  }
  return std::nullopt;
}

}  // namespace mesh::system
