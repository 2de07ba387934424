// Fuzz target: the cron parser on any text, and the next runs of what it accepts. Every text is
// accepted or refused; an accepted schedule's next runs come strictly later, one after another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh/log/log.h"
#include "mesh/system/cron.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mesh::log::SetLevel(mesh::log::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [schedule, err] = mesh::system::CronSchedule::Parse(input);
  if (err) {
    if (err.Text().empty()) std::abort();
    return 0;
  }
  // 2024-05-01 08:30:00 UTC, then a few runs on from it; and the far ends of the time range.
  int64_t at = 1714552200;
  for (int i = 0; i < 4; ++i) {
    std::optional<int64_t> next = schedule.Next(at, mesh::system::UtcZone());
    if (!next) break;
    if (*next <= at) std::abort();
    at = *next;
  }
  (void)schedule.Next(INT64_MAX, mesh::system::UtcZone());
  (void)schedule.Next(INT64_MIN, mesh::system::UtcZone());
  (void)schedule.Next(-62135596800, mesh::system::LocalZone());
  return 0;
}
