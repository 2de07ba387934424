// Reading points in time by reference-time layouts: a layout writes the reference time
// "Mon Jan 2 15:04:05 MST 2006" (offset -0700) the way the text is written, as stored records
// and callers write them ("2006-01-02 15:04:05", "Mon Jan _2 15:04:05 2006",
// "02 Jan 06 15:04 MST", "2006-01-02T15:04:05.999999999Z07:00", ...).
//
// Elements: "2006" and "06" (year), "January", "Jan", "01" and "1" (month), "Monday" and "Mon"
// (weekday, checked and otherwise ignored), "02", "_2" and "2" (day), "002" and "__2" (day of
// the year), "15", "03" and "3" (hour), "04" and "4" (minute), "05" and "5" (second), "PM" and
// "pm", ".000" or ",000" (exactly that many fraction digits), ".999" or ",999" (any, or none),
// "MST" (a zone abbreviation), "Z07:00", "Z0700", "Z07", "Z07:00:00", "Z070000" (an offset or
// "Z") and the same with "-" for "Z" (an offset only). A blank in the layout matches any run of
// blanks; every other character matches itself. A second in the text may carry a fraction that
// the layout does not mention.
//
// The zone: "Z" is UTC; an offset gives that offset (the zone's own when it is in effect then);
// an abbreviation that the zone uses near that time gives the zone's offset, "UTC" is UTC,
// "GMT+3" three hours, any other abbreviation the offset 0; without any of these the text is
// read as a civil time of the zone given (see CivilToUnix). The result's own zone is the local
// one when the instant was read in the local zone with the local offset, else UTC (a Time keeps
// no other zone); its instant is always exact.
//
// Failures carry the reader's texts: 'parsing time "x" as "2006-01-02": cannot parse "x" as
// "2006"', 'parsing time "2024-13-01": month out of range', '...: extra text: "..."'.
//
// Thread-safe: pure functions.
#pragma once

#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/types/time.h"
#include "mesh/types/zone.h"

namespace mesh::types {

cause::Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Zone& zone);

}  // namespace mesh::types
