// The cutting of a reference-time layout into its elements.
#include "mesh/types/layout_chunk.h"

#include <cstdint>
#include <string>

namespace mesh::types::internal {
namespace {

// Finds the first element in a layout and splits the layout around it. NextChunk scans from the
// left and, at each character that can begin an element, compares the spellings; Make then cuts
// the literal text, the element and the rest. The pieces are views into the caller's layout, so
// its characters must outlive the Chunk. A caller walks the whole layout by passing suffix back in
// until kNone comes.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

Chunk Make(std::string_view layout, size_t i, Std std, size_t length, size_t prefix_end = SIZE_MAX) {
  if (prefix_end == SIZE_MAX) prefix_end = i;
  return {layout.substr(0, prefix_end), std, 0, layout.substr(prefix_end, i + length - prefix_end),
          layout.substr(i + length)};
}

}  // namespace

Chunk NextChunk(std::string_view layout) {
  auto at = [&](size_t i, std::string_view s) { return layout.substr(i, s.size()) == s; };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          // The long name is tried first, since "Jan" is also its start. A lower-case letter after
          // "Jan" makes it part of a word such as "Janet", which stays literal.
          if (at(i, "January")) return Make(layout, i, kLongMonth, 7);
          if (!StartsWithLower(layout.substr(i + 3))) return Make(layout, i, kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return Make(layout, i, kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return Make(layout, i, kWeekDay, 3);
        }
        if (at(i, "MST")) return Make(layout, i, kTZ, 3);
        break;
      case '0': {
        static constexpr Std kZero[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
        // The second digit picks the entry: "01" is index 0, the month, and "06" is index 5, the
        // two-digit year.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6')
          return Make(layout, i, kZero[layout[i + 1] - '1'], 2);
        if (at(i, "002")) return Make(layout, i, kZeroYearDay, 3);
        break;
      }
      case '1':
        // "15" must be tried before the lone "1", or the hour would read as a month followed by a
        // "5".
        if (at(i, "15")) return Make(layout, i, kHour, 2);
        return Make(layout, i, kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return Make(layout, i, kLongYear, 4);
        return Make(layout, i, kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal "_" and the year.
          if (at(i + 1, "2006")) return Make(layout, i + 1, kLongYear, 4);
          return Make(layout, i, kUnderDay, 2);
        }
        if (at(i, "__2")) return Make(layout, i, kUnderYearDay, 3);
        break;
      case '3':
        return Make(layout, i, kHour12, 1);
      case '4':
        return Make(layout, i, kMinute, 1);
      case '5':
        return Make(layout, i, kSecond, 1);
      case 'P':
        if (at(i, "PM")) return Make(layout, i, kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return Make(layout, i, kpm, 2);
        break;
      case '-':
        // Longer forms come before their own beginnings: "-0700" tried first would leave "00" of
        // "-070000" as literal text.
        if (at(i, "-070000")) return Make(layout, i, kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return Make(layout, i, kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return Make(layout, i, kNumTZ, 5);
        if (at(i, "-07:00")) return Make(layout, i, kNumColonTZ, 6);
        if (at(i, "-07")) return Make(layout, i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return Make(layout, i, kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return Make(layout, i, kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return Make(layout, i, kISO8601TZ, 5);
        if (at(i, "Z07:00")) return Make(layout, i, kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return Make(layout, i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a run of digits that ends here is a fraction.
          if (!IsDigit(layout, j)) {
            Chunk c = Make(layout, i, ch == '0' ? kFracSecond0 : kFracSecond9, j - i);
            c.digits = j - (i + 1);
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // With no element left, the whole layout becomes the prefix, so the caller still matches it as
  // literal text.
  return {layout, kNone, 0, {}, {}};
}

}  // namespace mesh::types::internal
