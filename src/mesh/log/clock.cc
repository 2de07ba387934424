// The logger's clock and time texts.
#include "mesh/log/clock.h"

#include <cstdio>
#include <ctime>

namespace mesh::log {
namespace {

// Seconds and milliseconds of t, the milliseconds always in [0, 999].
void Split(TimePoint t, std::time_t* secs, int* millis) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto s = ms / 1000;
  auto m = ms % 1000;
  if (m < 0) {
    m += 1000;
    s -= 1;
  }
  *secs = static_cast<std::time_t>(s);
  *millis = static_cast<int>(m);
}

// t in layout, which takes the year, month, day, hour, minute, second and millisecond in turn.
std::string Format(TimePoint t, const char* layout, bool utc) {
  std::time_t secs;
  int millis;
  Split(t, &secs, &millis);
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, layout, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec, millis);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

bool TimeOfUnixSeconds(int64_t secs, TimePoint* t) {
  // One second short of the limit, so that the milliseconds of a time can still be added.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
  if (secs < -kMax || secs > kMax) return false;
  *t = TimePoint(std::chrono::seconds(secs));
  return true;
}

std::string LocalSeconds(TimePoint t) { return Format(t, "%04d-%02d-%02d %02d:%02d:%02d", false); }

void AppendLocalMillis(std::string& out, TimePoint t) {
  std::time_t secs;
  int millis;
  Split(t, &secs, &millis);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    out += Format(t, "%04d-%02d-%02d %02d:%02d:%02d.%03d", false);
    return;
  }
  // Every log line takes this text: the digits are written here rather than by a formatter.
  char text[] = "0000-00-00 00:00:00.000";
  auto put = [&](size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, tm.tm_mon + 1, 2);
  put(8, tm.tm_mday, 2);
  put(11, tm.tm_hour, 2);
  put(14, tm.tm_min, 2);
  put(17, tm.tm_sec, 2);
  put(20, millis, 3);
  out.append(text, sizeof text - 1);
}

std::string LocalMillis(TimePoint t) {
  std::string out;
  AppendLocalMillis(out, t);
  return out;
}

std::string UtcFileStamp(TimePoint t) { return Format(t, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", true); }

bool ParseUtcFileStamp(std::string_view text, TimePoint* t) {
  // YYYY-MM-DDThh-mm-ss.mmm
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return false;
  }
  // A time that the clock cannot hold is no rotation time.
  if (!TimeOfUnixSeconds(timegm(&tm), t)) return false;
  *t += std::chrono::milliseconds(num(20, 3));
  return true;
}

}  // namespace mesh::log
