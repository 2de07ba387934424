// Time zones: UTC, the process's local zone and the zones of the system's zone database
// (/usr/share/zoneinfo), read through the date library's tz over the operating system's database.
//
// A Zone tells, for an instant, the offset of its clock face from UTC and the span of instants
// over which that offset holds; civil times ("2024-03-31 02:30" on the zone's clock) map back to
// instants through CivilToUnix. The local zone is the one TZ names when it is set (UTC when the
// database has no zone of that name, such as a POSIX rule "CET-1CEST"), else the one
// /etc/localtime names, else UTC.
//
// Zone names from outside are bounded: at most kMaxZoneName characters of letters, digits and
// "/_+-", no "..", and only names the database lists are found; no file is opened by name.
//
// Thread-safe: zones are immutable and live for the life of the process; LoadZone keeps the
// zones it found under a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::types {

inline constexpr size_t kMaxZoneName = 64;

class Zone {
 public:
  // The offset in effect at an instant: from begin (included) to end (excluded), Unix seconds;
  // the zone's abbreviation then ("CET", "CEST", "UTC").
  struct Span {
    int64_t begin;
    int64_t end;
    int64_t offset;  // seconds east of UTC
    std::string abbrev;
  };
  virtual ~Zone() = default;
  virtual Span At(int64_t unix_seconds) const = 0;
  // "UTC", "Local" or the database name.
  virtual const std::string& Name() const = 0;
};

const Zone& UtcZone();
const Zone& LocalZone();

// The zone of a name as a zone loader reads it: "" and "UTC" are UTC, "Local" the local zone,
// any other name the database's zone of that name; one the database lacks fails with
// "unknown time zone NAME".
cause::Result<const Zone*> LoadZone(std::string_view name);

// The instant of a civil time of zone (seconds since 1970-01-01 00:00 of its clock face): the
// civil time less the offset in effect at the civil time read as an instant, unless that instant
// falls outside the offset's span, then less the offset in effect there. A civil time that the
// zone skips is so read with the offset before the change (02:30 becomes 03:30 when clocks go
// from 02:00 to 03:00); one that occurs twice gives one of its two instants. Callers that need
// every instant of a civil time walk the spans themselves.
int64_t CivilToUnix(const Zone& zone, int64_t civil_seconds);

}  // namespace mesh::types
