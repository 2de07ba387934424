// The elements of a reference-time layout (see layout.h), for the layout reader: the layout cut
// into its next element and the literal text before it; and the calendar both time readers use.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mesh::types::internal {

// The elements a layout names.
enum Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One element of a layout: the literal text before it, the element (kNone when none is left: the
// whole layout is literal text) and the layout after it.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  size_t digits = 0;  // fraction digits of kFracSecond0 and kFracSecond9
  std::string_view element;
  std::string_view suffix;
};

// Whether s holds a decimal digit at i.
inline bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The calendar the layouts and the RFC 3339 reader share: leap years and the days of a month
// (1 to 12) of the proleptic Gregorian calendar.
inline bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
inline int DaysIn(int64_t month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The next element of the layout, with the literal text before it.
Chunk NextChunk(std::string_view layout);

}  // namespace mesh::types::internal
