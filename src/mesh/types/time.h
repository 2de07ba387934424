// Instants and spans of time as the shared records carry them; JSON writes both as milliseconds.
//
// A `Time` is an instant (seconds and nanoseconds since 1970-01-01T00:00:00Z, so that years far
// outside a 64-bit nanosecond clock, such as year 0 and year 1, are held exactly) together with
// its time zone (UTC or the local zone). The zero Time is the first instant of year 1, UTC. A
// `Duration` is a signed 64-bit count of nanoseconds.
//
// JSON: a Time is the bare number of its Unix milliseconds (a fraction of a millisecond counts
// toward the earlier one, also before 1970); a Duration the bare number of whole milliseconds
// (truncated toward zero). YAML, TOML and XML write a Time as its RFC 3339 text to the nanosecond
// (MarshalText; TOML as its own offset date-time) and a Duration as its nanoseconds. The binary
// codec writes a Time as a record without fields, as peers do.
//
// Thread-safe: values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "mesh/cause/error.h"

namespace mesh::types {

class Time {
 public:
  static constexpr std::string_view kTypeName = "types.Time";
  static constexpr auto kFields = std::make_tuple();

  enum class Zone { kUTC, kLocal };

  // Unix seconds of the zero Time, 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  // The zero Time.
  Time() = default;
  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z; nsec may be outside
  // [0, 1e9) and carries into the seconds.
  static Time Unix(int64_t sec, int64_t nsec, Zone zone = Zone::kUTC);
  // The instant ms milliseconds after 1970-01-01T00:00:00Z, in the local zone.
  static Time UnixMilli(int64_t ms);
  // The current instant, local zone.
  static Time Now();

  // Parses text by its length:
  //   empty, "null", "undefined": the zero Time;
  //   8 characters:  "15:04:05", a time of day on January 1 of year 0, UTC;
  //   10 characters: "2006-01-02", midnight UTC;
  //   19 characters: "2006-01-02 15:04:05", UTC;
  //   25 characters: RFC 3339 as UnmarshalText reads it ("2006-01-02T15:04:05+07:00");
  //   any other:     signed decimal Unix milliseconds, local zone.
  // Failures carry the time or integer reader's text ('parsing time "..." ...',
  // 'strconv.ParseInt: parsing "...": invalid syntax').
  static cause::Result<Time> Parse(std::string_view text);

  int64_t UnixSeconds() const { return sec_; }
  // Nanoseconds within the second, 0 to 999999999.
  int32_t Nanos() const { return nsec_; }
  // Unix milliseconds, rounded toward the earlier millisecond.
  int64_t UnixMilliseconds() const;
  Zone zone() const { return zone_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The decimal text of UnixMilliseconds; never fails.
  std::string MarshalJSON() const;
  // Parse of the raw JSON token (quotes included, so a quoted number fails); on failure an error
  // of code E0000000500 and the Time is unchanged.
  cause::Error UnmarshalJSON(std::string_view raw);

  // RFC 3339 with the fraction of the second to the nanosecond, trailing zeros dropped:
  // "2023-11-14T22:13:20.123Z" in UTC, the local zone's offset ("+01:00") in the local zone (UTC
  // when that offset is no whole number of minutes). Fails for years outside 0 to 9999, which the
  // form cannot hold.
  cause::Result<std::string> MarshalText() const;
  // The RFC 3339 text: "T", "t" or a blank between date and time, any number of fraction digits
  // (those beyond the nanosecond dropped), "Z", "z" or an offset. "Z" gives the UTC zone, the
  // local zone's own offset the local zone, any other offset the instant in UTC. The empty text
  // gives the zero Time. On failure an error of code E0000000500 and the Time is unchanged.
  cause::Error UnmarshalText(std::string_view text);

  // The same instant (the zone takes no part).
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  Zone zone_ = Zone::kUTC;
};

struct Duration {
  static constexpr std::string_view kTypeName = "types.Duration";

  int64_t Nanoseconds = 0;
  static constexpr auto kValue = &Duration::Nanoseconds;

  static Duration Of(std::chrono::nanoseconds d) { return Duration{static_cast<int64_t>(d.count())}; }
  std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(Nanoseconds); }

  // Whole milliseconds, truncated toward zero.
  std::string MarshalJSON() const;
  // Signed decimal milliseconds. A text that is not such an integer ("null" included), or one
  // whose nanoseconds do not fit 64 bits, fails with code E0000000500 and leaves the value as it
  // was.
  cause::Error UnmarshalJSON(std::string_view raw);

  bool operator==(const Duration&) const = default;
};

// Signed decimal 64-bit integer text ("+" or "-" allowed in front), with the integer reader's
// error texts: 'strconv.ParseInt: parsing "x": invalid syntax' or '... value out of range'.
cause::Result<int64_t> ParseInt(std::string_view text);

}  // namespace mesh::types
