// Cron schedules of the job scheduler: six fields with a leading seconds field, or a descriptor.
//
// The fields are, in order: seconds (0-59), minutes (0-59), hours (0-23), day of month (1-31),
// month (1-12 or JAN-DEC) and day of week (0-6 or SUN-SAT, 0 is Sunday). Each field is a comma
// list of "*", a value or a range "a-b", each optionally followed by "/step" ("a/step" runs from a
// to the field's end); "?" stands for "*" in the two day fields. When neither day field is "*" or
// "?", a day matches when either matches; otherwise both must match. Descriptors: "@yearly" (or
// "@annually"), "@monthly", "@weekly", "@daily" (or "@midnight"), "@hourly" and "@every <span>"
// with a span such as "90s" or "1h30m" (units h, m, s, ms, us, ns; whole seconds, at least one
// and at most kCronHorizonYears years of 366 days). Times are taken in the zone the scheduler was
// given (the local one in the daemon) unless the text begins with a zone prefix,
// "CRON_TZ=Europe/Berlin " or "TZ=Europe/Berlin " (a name of the system's zone database, "UTC" or
// "Local"; one the database lacks is refused with "provided bad location NAME: unknown time zone
// NAME"), which applies to the fields or descriptor after it.
//
// A schedule matches the instants at which the zone's clock face shows a matching time. Across a
// daylight-saving change: a time the clock skips (02:30 on the day it goes from 02:00 to 03:00)
// does not run that day; a time the clock shows twice (02:30 on the day it goes back from 03:00 to
// 02:00) runs at both instants, an hour apart. "@every" spans count real time.
//
// Parsing is bounded: a text longer than kMaxCronText is refused, and Next looks at most
// kCronHorizonYears ahead, so any text is accepted or refused and no schedule can loop.
//
// Thread-safe: a parsed schedule is immutable; zones live for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/types/zone.h"

namespace mesh::system {

inline constexpr size_t kMaxCronText = 1024;
inline constexpr int kCronHorizonYears = 5;
inline constexpr int64_t kMaxEverySeconds = int64_t{kCronHorizonYears} * 366 * 86400;

// The zones of schedules (mesh/types/zone.h).
using Zone = types::Zone;
using types::LocalZone;
using types::UtcZone;

class CronSchedule {
 public:
  // Parses text as described above; every refusal is an error (code E0000000500) naming the cause.
  static cause::Result<CronSchedule> Parse(std::string_view text);

  // The first whole second strictly after `after` (Unix seconds) that matches, in the zone of the
  // text's prefix, else in zone; none when nothing matches within kCronHorizonYears.
  std::optional<int64_t> Next(int64_t after, const Zone& zone) const;

 private:
  bool MatchesDay(int64_t days_since_epoch) const;
  std::optional<int64_t> NextCivil(int64_t from) const;

  const Zone* zone_ = nullptr;  // the prefix's zone; null: the scheduler's

  uint64_t seconds_ = 0;  // bit n: second n
  uint64_t minutes_ = 0;
  uint32_t hours_ = 0;
  uint32_t days_ = 0;     // bit n: day n of the month (1-31)
  uint16_t months_ = 0;   // bit n: month n (1-12)
  uint8_t weekdays_ = 0;  // bit n: weekday n (0 Sunday)
  bool day_star_ = false;
  int64_t every_ = 0;  // seconds of an "@every" schedule; 0 for field schedules
};

}  // namespace mesh::system
