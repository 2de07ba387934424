// Cron schedules of the job scheduler: six fields with a leading seconds field, or a descriptor.
//
// The fields are, in order: seconds (0-59), minutes (0-59), hours (0-23), day of month (1-31),
// month (1-12 or JAN-DEC) and day of week (0-6 or SUN-SAT, 0 is Sunday). Each field is a comma
// list of "*", a value or a range "a-b", each optionally followed by "/step" ("a/step" runs from a
// to the field's end); "?" stands for "*" in the two day fields. When neither day field is "*" or
// "?", a day matches when either matches; otherwise both must match. Descriptors: "@yearly" (or
// "@annually"), "@monthly", "@weekly", "@daily" (or "@midnight"), "@hourly" and "@every <span>"
// with a span such as "90s" or "1h30m" (units h, m, s, ms, us, ns; whole seconds, at least one
// and at most kCronHorizonYears years of 366 days). Times are taken in the zone the scheduler was given (the
// local one in the daemon); a zone prefix ("CRON_TZ=..." or "TZ=...") is refused with an error, since no zone
// database is read.
//
// Parsing is bounded: a text longer than kMaxCronText is refused, and Next looks at most
// kCronHorizonYears ahead, so any text is accepted or refused and no schedule can loop.
//
// Thread-safe: a parsed schedule is immutable; Zone implementations are stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::system {

inline constexpr size_t kMaxCronText = 1024;
inline constexpr int kCronHorizonYears = 5;
inline constexpr int64_t kMaxEverySeconds = int64_t{kCronHorizonYears} * 366 * 86400;

// The civil time of a zone. Civil seconds count from 1970-01-01 00:00:00 of the zone's own clock
// face, as if it were UTC.
class Zone {
 public:
  virtual ~Zone() = default;
  virtual int64_t ToCivil(int64_t unix_seconds) const = 0;
  // The instant of a civil time; a civil time that does not exist (a gap when clocks move on)
  // gives an instant after the gap, one that exists twice gives either.
  virtual int64_t ToUnix(int64_t civil_seconds) const = 0;
};
// The process's local zone, through the C library (/etc/localtime or TZ).
const Zone& LocalZone();
const Zone& UtcZone();

class CronSchedule {
 public:
  // Parses text as described above; every refusal is an error (code E0000000500) naming the cause.
  static cause::Result<CronSchedule> Parse(std::string_view text);

  // The first whole second strictly after `after` (Unix seconds) that matches, in zone; none when
  // nothing matches within kCronHorizonYears.
  std::optional<int64_t> Next(int64_t after, const Zone& zone) const;

 private:
  bool MatchesDay(int64_t days_since_epoch) const;
  std::optional<int64_t> NextCivil(int64_t from) const;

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
