// Cron schedules: what the parser accepts and refuses, and the next matching second.
#include "mesh/system/cron.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mesh::system {
namespace {

// 2024-05-01 08:30:00 UTC, a Wednesday.
constexpr int64_t kMay1 = 1714552200;

constexpr int64_t kForever = int64_t{1} << 60;

// A zone whose clock face runs a fixed offset ahead of UTC.
class FixedOffset final : public Zone {
 public:
  explicit FixedOffset(int64_t offset) : offset_(offset) {}
  Span At(int64_t) const override { return {-kForever, kForever, offset_, "FIX"}; }
  const std::string& Name() const override { return name_; }

 private:
  int64_t offset_;
  std::string name_ = "Fixed";
};

// A zone that moves from UTC+1 to UTC+2 at `change` (Unix seconds): the civil hour after the
// change's civil time is skipped.
class SpringForward final : public Zone {
 public:
  explicit SpringForward(int64_t change) : change_(change) {}
  Span At(int64_t t) const override {
    if (t < change_) return {-kForever, change_, 3600, "A"};
    return {change_, kForever, 7200, "B"};
  }
  const std::string& Name() const override { return name_; }

 private:
  int64_t change_;
  std::string name_ = "Spring";
};

TEST(CronParse, AcceptsSixFieldsAndDescriptorsRefusesTheRest) {
  const std::vector<std::string> accepted = {
      "* * * * * *",
      "0 0 0 1 1 *",
      "*/15 * * * * ?",
      "0 30 8 * * MON-FRI",
      "0 0 12 ? jan,Jul *",
      "5-10/2 0 0 * * *",
      "0 0 0 31 * *",
      "30/10 * * * * *",
      "  0  0  0  *  *  *  ",
      "@yearly",
      "@annually",
      "@monthly",
      "@weekly",
      "@daily",
      "@midnight",
      "@hourly",
      "@every 1h30m",
      "@every 90s",
      "@every 1500ms",
      "@every 43920h",  // five years of 366 days, the longest span
      "CRON_TZ=Europe/Paris 0 0 0 * * *",
      "TZ=UTC 0 0 0 * * *",
      "TZ=Local @daily",
      "CRON_TZ=America/New_York @every 1h",
  };
  for (const std::string& text : accepted) {
    auto [schedule, err] = CronSchedule::Parse(text);
    EXPECT_FALSE(err) << text << ": " << err.Text();
  }
  const std::vector<std::string> refused = {
      "",
      "* * * * *",  // five fields: the seconds field is mandatory
      "* * * * * * *",
      "60 * * * * *",
      "* 60 * * * *",
      "* * 24 * * *",
      "* * * 0 * *",
      "* * * 32 * *",
      "* * * * 13 *",
      "* * * * * 7",
      "*/0 * * * * *",
      "*/61 * * * * *",
      "10-5 * * * * *",
      "1,,2 * * * * *",
      "? * * * * *",
      "a * * * * *",
      "0001 * * * * *",
      "- * * * * *",
      "1- * * * * *",
      "@every",
      "@every 500ms",
      "@every 1x",
      "@every 99999999999999999999h",
      "@every 43921h",
      "@every 2562047h",  // about 292 years: past the end of the scheduler's clock
      "@reboot",
      "@daily extra",
      "CRON_TZ=Europe/Nowhere 0 0 0 * * *",
      "CRON_TZ=../../etc/passwd 0 0 0 * * *",
      "TZ=UTC",
      "CRON_TZ=Europe/Paris * * * * *",
      std::string(2000, '*'),
  };
  for (const std::string& text : refused) {
    auto [schedule, err] = CronSchedule::Parse(text);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(cause::Coder(err), "E0000000500") << text;
  }
}

struct NextCase {
  std::string text;
  int64_t after;
  int64_t next;
};

TEST(CronNext, FindsTheFirstMatchStrictlyAfter) {
  const std::vector<NextCase> cases = {
      {"* * * * * *", kMay1, kMay1 + 1},       {"0 * * * * *", kMay1, kMay1 + 60},
      {"0 30 8 * * *", kMay1, kMay1 + 86400},  // the same second does not count
      {"0 30 8 * * *", kMay1 - 1, kMay1},      {"*/20 * * * * *", kMay1 + 5, kMay1 + 20},
      {"0 0 0 1 * *", kMay1, 1717200000},    // 2024-06-01
      {"0 0 0 29 2 *", kMay1, 1835395200},   // 2028-02-29, the next leap day
      {"0 0 0 * * SUN", kMay1, 1714867200},  // 2024-05-05
      {"0 0 0 13 * 5", kMay1, 1714694400},   // neither day field a star: day 13 or a Friday
      {"0 0 0 ? * 5", kMay1, 1714694400},    // Friday 2024-05-03
      {"0 0 0 13 * ?", kMay1, 1715558400},   // 2024-05-13
      {"@hourly", kMay1, kMay1 + 1800},        {"@every 90s", kMay1, kMay1 + 90},
      {"59 59 23 31 12 *", kMay1, 1735689599},  // 2024-12-31 23:59:59
  };
  for (const NextCase& c : cases) {
    auto [schedule, err] = CronSchedule::Parse(c.text);
    ASSERT_FALSE(err) << c.text;
    std::optional<int64_t> next = schedule.Next(c.after, UtcZone());
    ASSERT_TRUE(next.has_value()) << c.text;
    EXPECT_EQ(*next, c.next) << c.text;
  }
}

TEST(CronNext, NothingWithinTheHorizonIsNone) {
  auto [schedule, err] = CronSchedule::Parse("0 0 0 30 2 *");  // February 30th never comes
  ASSERT_FALSE(err);
  EXPECT_FALSE(schedule.Next(kMay1, UtcZone()).has_value());
  auto [far, far_err] = CronSchedule::Parse("* * * * * *");
  ASSERT_FALSE(far_err);
  EXPECT_FALSE(far.Next(int64_t{1} << 62, UtcZone()).has_value());
}

TEST(CronNext, TakesTheZonesClockFace) {
  auto [schedule, err] = CronSchedule::Parse("0 0 9 * * *");
  ASSERT_FALSE(err);
  // 09:00 at UTC+2 is 07:00 UTC: the next is 2024-05-02 07:00 UTC.
  EXPECT_EQ(*schedule.Next(kMay1, FixedOffset(7200)), 1714633200);
  // A civil time inside a gap does not run that day: the next is the following day's.
  const int64_t change = kMay1 + 3600;  // 09:30 UTC: civil 10:30 becomes 11:30
  auto [gap, gap_err] = CronSchedule::Parse("0 0 11 * * *");
  ASSERT_FALSE(gap_err);
  std::optional<int64_t> next = gap.Next(kMay1, SpringForward(change));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 1714640400);  // 2024-05-02 11:00 at UTC+2
}

// Unix seconds of a UTC civil time.
int64_t Utc(int y, unsigned m, unsigned d, int hh, int mm) {
  using namespace std::chrono;
  return static_cast<int64_t>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count()) * 86400 +
         hh * 3600 + mm * 60;
}

// Every run of a schedule in [from, to).
std::vector<int64_t> Runs(const CronSchedule& schedule, int64_t from, int64_t to, const Zone& zone) {
  std::vector<int64_t> runs;
  for (int64_t at = from - 1; runs.size() < 100;) {
    std::optional<int64_t> next = schedule.Next(at, zone);
    if (!next || *next >= to) break;
    runs.push_back(at = *next);
  }
  return runs;
}

// A zone prefix names a zone of the system's database; its daylight-saving changes are kept.
TEST(CronNext, ZonePrefixesKeepTheirMatchesAcrossDaylightSaving) {
  struct Case {
    std::string text;
    int64_t from, to;
    std::vector<int64_t> runs;
  };
  const Case cases[] = {
      // Europe/Berlin, 2024-03-31: 02:00 CET becomes 03:00 CEST (01:00 UTC); 02:30 does not exist.
      {"CRON_TZ=Europe/Berlin 0 30 2 * * *",
       Utc(2024, 3, 30, 0, 0),
       Utc(2024, 4, 2, 0, 0),
       {Utc(2024, 3, 30, 1, 30), Utc(2024, 4, 1, 0, 30)}},
      // 2024-10-27: 03:00 CEST becomes 02:00 CET (01:00 UTC); 02:30 is shown twice and runs twice.
      {"TZ=Europe/Berlin 0 30 2 * * *",
       Utc(2024, 10, 26, 0, 0),
       Utc(2024, 10, 29, 0, 0),
       {Utc(2024, 10, 26, 0, 30), Utc(2024, 10, 27, 0, 30), Utc(2024, 10, 27, 1, 30),
        Utc(2024, 10, 28, 1, 30)}},
      // Other times of both days keep their place on the clock face.
      {"CRON_TZ=Europe/Berlin 0 0 9 * * *",
       Utc(2024, 3, 30, 0, 0),
       Utc(2024, 4, 1, 0, 0),
       {Utc(2024, 3, 30, 8, 0), Utc(2024, 3, 31, 7, 0)}},
      {"CRON_TZ=Europe/Berlin 0 0 * * * *",
       Utc(2024, 3, 30, 23, 30),
       Utc(2024, 3, 31, 2, 30),
       {Utc(2024, 3, 31, 0, 0), Utc(2024, 3, 31, 1, 0), Utc(2024, 3, 31, 2, 0)}},
      {"CRON_TZ=Europe/Berlin @daily",
       Utc(2024, 10, 26, 12, 0),
       Utc(2024, 10, 28, 12, 0),
       {Utc(2024, 10, 26, 22, 0), Utc(2024, 10, 27, 23, 0)}},
      // The prefix wins over the scheduler's zone; UTC is UTC.
      {"TZ=UTC 0 0 12 * * *", Utc(2024, 5, 1, 0, 0), Utc(2024, 5, 2, 0, 0), {Utc(2024, 5, 1, 12, 0)}},
      {"CRON_TZ=America/New_York 0 0 12 * * *",
       Utc(2024, 5, 1, 0, 0),
       Utc(2024, 5, 2, 0, 0),
       {Utc(2024, 5, 1, 16, 0)}},
      // Names with '-' are zone names too: Etc/GMT-3 is three hours east of UTC, Haiti four west
      // in May.
      {"CRON_TZ=Etc/GMT-3 0 0 12 * * *",
       Utc(2024, 5, 1, 0, 0),
       Utc(2024, 5, 2, 0, 0),
       {Utc(2024, 5, 1, 9, 0)}},
      {"CRON_TZ=America/Port-au-Prince 0 0 12 * * *",
       Utc(2024, 5, 1, 0, 0),
       Utc(2024, 5, 2, 0, 0),
       {Utc(2024, 5, 1, 16, 0)}},
  };
  for (const Case& c : cases) {
    auto [schedule, err] = CronSchedule::Parse(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(Runs(schedule, c.from, c.to, FixedOffset(5 * 3600)), c.runs) << c.text;
  }
  auto [bad, err] = CronSchedule::Parse("CRON_TZ=Europe/Nowhere 0 0 0 * * *");
  ASSERT_TRUE(err.As<cause::Codeable>());
  EXPECT_EQ(err.As<cause::Codeable>()->GetMessage(),
            "provided bad location Europe/Nowhere: unknown time zone Europe/Nowhere");
}

}  // namespace
}  // namespace mesh::system
