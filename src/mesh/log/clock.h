// The logger's clock and the time texts of its lines and of its rotated files.
//
// Lines carry local time (the process's time zone); rotated files are named in UTC. The clock is
// a function so that tests can fix the time.
//
// Thread-safe: pure functions over the platform's reentrant time conversions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mesh::log {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// The wall clock.
Clock SystemClock();

// The point secs Unix seconds from the epoch; false when the clock cannot hold it (about 1678 to
// 2261).
bool TimeOfUnixSeconds(int64_t secs, TimePoint* t);

// "YYYY-MM-DD hh:mm:ss.mmm" in local time.
std::string LocalMillis(TimePoint t);
// Appends LocalMillis(t) to out.
void AppendLocalMillis(std::string& out, TimePoint t);
// "YYYY-MM-DD hh:mm:ss" in local time.
std::string LocalSeconds(TimePoint t);
// "YYYY-MM-DDThh-mm-ss.mmm" in UTC, the time in a rotated file's name.
std::string UtcFileStamp(TimePoint t);
// Reads a UtcFileStamp text; false when text is not one.
bool ParseUtcFileStamp(std::string_view text, TimePoint* t);

}  // namespace mesh::log
