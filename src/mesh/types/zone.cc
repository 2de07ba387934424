// Time zones over the date library's tz, built on the operating system's zone database.
#include "mesh/types/zone.h"

#include <date/tz.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace mesh::types {
namespace {

// A quarter of the int64 range, so a span from -kForever to kForever has a length that still fits,
// and adding an offset to either end cannot overflow.
constexpr int64_t kForever = INT64_MAX / 4;

class Utc final : public Zone {
 public:
  Span At(int64_t) const override { return {-kForever, kForever, 0, "UTC"}; }
  const std::string& Name() const override { return name_; }

 private:
  const std::string name_ = "UTC";
};

// Limits an instant to what the library's seconds can hold on both sides of a lookup.
int64_t Clamp(int64_t s) {
  // 2^50 seconds is about 35 million years either side of 1970.
  constexpr int64_t kLimit = int64_t{1} << 50;
  return s < -kLimit ? -kLimit : s > kLimit ? kLimit : s;
}

Zone::Span SpanOf(const date::sys_info& info) {
  return {info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(), info.offset.count(),
          info.abbrev};
}

// A zone of the database.
class Database final : public Zone {
 public:
  Database(std::string name, const date::time_zone* tz) : name_(std::move(name)), tz_(tz) {}
  Span At(int64_t unix_seconds) const override {
    const date::sys_seconds at{std::chrono::seconds(Clamp(unix_seconds))};
    // At has no way to report a failed lookup, so a standard exception from the library becomes an
    // unbounded UTC span, as Utc gives.
    try {
      return SpanOf(tz_->get_info(at));
    } catch (const std::exception&) {
      return {-kForever, kForever, 0, "UTC"};
    }
  }
  const std::string& Name() const override { return name_; }

 private:
  // The name the zone was asked for, so the local zone answers "Local" whatever tz_ points to. tz_
  // belongs to the date library and is not freed here.
  const std::string name_;
  const date::time_zone* const tz_;
};

// Filters names before they reach the database: "Europe/Berlin" passes, "/etc/localtime" fails on
// its first character. "CET-1CEST" passes too, and is left for the database lookup to reject.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneName || name.find("..") != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The database's zone of a valid name; null when it has none.
const date::time_zone* Locate(std::string_view name) {
  if (!ValidName(name)) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// An empty TZ counts as unset, but ":" alone leaves an empty name, which Locate refuses, and so
// gives UTC.
const Zone* MakeLocal() {
  const char* tz = std::getenv("TZ");
  if (tz && *tz) {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (const date::time_zone* found = Locate(name)) return new Database("Local", found);
    return &UtcZone();
  }
  try {
    return new Database("Local", date::current_zone());
  } catch (const std::exception&) {
    return &UtcZone();
  }
}

}  // namespace

const Zone& UtcZone() {
  static const Utc* zone = new Utc();
  return *zone;
}

const Zone& LocalZone() {
  // TZ is read on the first call only; later changes to the environment have no effect.
  static const Zone* zone = MakeLocal();
  return *zone;
}

cause::Result<const Zone*> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return {&UtcZone(), {}};
  if (name == "Local") return {&LocalZone(), {}};
  static std::mutex mutex;
  // Guarded by mutex; bounded by the names the database lists.
  static auto* zones = new std::map<std::string, std::unique_ptr<const Zone>, std::less<>>();
  {
    std::lock_guard lock(mutex);
    if (auto it = zones->find(name); it != zones->end()) return {it->second.get(), {}};
  }
  // The lookup runs outside the lock, and a name that is not found is not stored, so unknown names
  // cannot grow the map.
  const date::time_zone* found = Locate(name);
  if (!found) return {nullptr, cause::Error::Plain("unknown time zone " + std::string(name))};
  std::lock_guard lock(mutex);
  // Another thread may have added the name since the first check. try_emplace then keeps the
  // existing zone and drops the new one, so pointers already handed out stay valid.
  auto [it, added] =
      zones->try_emplace(std::string(name), std::make_unique<Database>(std::string(name), found));
  return {it->second.get(), {}};
}

int64_t CivilToUnix(const Zone& zone, int64_t civil_seconds) {
  Zone::Span span = zone.At(civil_seconds);
  int64_t offset = span.offset;
  // With offset 0 the civil time is itself the instant just looked up, so it lies in the span and
  // needs no second check.
  if (offset != 0) {
    const int64_t utc = civil_seconds - offset;
    // For 02:30 on 2024-03-31 in a CET zone, the lookup at 02:30 UTC gives +7200 from 01:00 UTC
    // on. Subtracting it gives 00:30, before that span, so the +3600 in effect there is used:
    // 01:30 UTC, shown as 03:30.
    if (utc < span.begin || utc >= span.end) offset = zone.At(utc).offset;
  }
  return civil_seconds - offset;
}

}  // namespace mesh::types
