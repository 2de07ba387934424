// Tests of the JSON forms of Time and Duration.
#include "mesh/types/time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace mesh::types {
namespace {

constexpr int64_t kYear0 = -62167219200;  // 0000-01-01T00:00:00Z

TEST(TimeTest, ReadsByLength) {
  struct Case {
    std::string text;
    int64_t sec, nsec;
    Time::Zone zone;
  } cases[] = {
      {"1700000000000", 1700000000, 0, Time::Zone::kLocal},
      {"-1", -1, 999000000, Time::Zone::kLocal},
      {"+42", 0, 42000000, Time::Zone::kLocal},
      {"12:34:56", kYear0 + 45296, 0, Time::Zone::kUTC},
      {"00:00:00", kYear0, 0, Time::Zone::kUTC},
      {"2023-02-28", 1677542400, 0, Time::Zone::kUTC},
      {"2024-02-29", 1709164800, 0, Time::Zone::kUTC},
      {"0001-01-01", Time::kZeroUnix, 0, Time::Zone::kUTC},
      {"2023-01-02 03:04:05", 1672628645, 0, Time::Zone::kUTC},
      {"", Time::kZeroUnix, 0, Time::Zone::kUTC},
      {"null", Time::kZeroUnix, 0, Time::Zone::kUTC},
      {"undefined", Time::kZeroUnix, 0, Time::Zone::kUTC},
  };
  for (const Case& c : cases) {
    Time t;
    ASSERT_FALSE(t.UnmarshalJSON(c.text)) << c.text;
    EXPECT_EQ(t.UnixSeconds(), c.sec) << c.text;
    EXPECT_EQ(t.Nanos(), c.nsec) << c.text;
    EXPECT_EQ(t.zone(), c.zone) << c.text;
  }
}

TEST(TimeTest, RefusesWhatDoesNotFitItsLength) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"\"1700000000000\"", "strconv.ParseInt: parsing \"\\\"1700000000000\\\"\": invalid syntax"},
      {"abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"12345678", "parsing time \"12345678\" as \"15:04:05\": cannot parse \"345678\" as \":\""},
      {"1700000000", "parsing time \"1700000000\" as \"2006-01-02\": cannot parse \"000000\" as \"-\""},
      {"1234567890123456789", "parsing time \"1234567890123456789\" as \"2006-01-02 15:04:05\": cannot parse \"567890123456789\" as \"-\""},
      {"1234567890123456789012345", "parsing time \"1234567890123456789012345\" as \"2006-01-02 15:04:05.000\": cannot parse \"567890123456789012345\" as \"-\""},
      {"2023-01-02 03:04:05.678xy", "parsing time \"2023-01-02 03:04:05.678xy\": extra text: \"xy\""},
      // No 25-character text fits the layout of that length (23 characters), a time with a zone
      // offset neither.
      {"2024-05-01T08:30:00+08:00",
       "parsing time \"2024-05-01T08:30:00+08:00\" as \"2006-01-02 15:04:05.000\": cannot parse "
       "\"T08:30:00+08:00\" as \" \""},
      {"24:00:00", "parsing time \"24:00:00\": hour out of range"},
      {"12:60:00", "parsing time \"12:60:00\": minute out of range"},
      {"2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2023-13-01", "parsing time \"2023-13-01\": month out of range"},
      {"ab:cd:ef", "parsing time \"ab:cd:ef\" as \"15:04:05\": cannot parse \"ab:cd:ef\" as \"15\""},
  };
  for (const Case& c : cases) {
    Time t = Time::UnixMilli(5);
    cause::Error err = t.UnmarshalJSON(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_EQ(cause::Parse(err).message, c.message);
    EXPECT_EQ(t.UnixMilliseconds(), 5) << "unchanged";
  }
}

TEST(TimeTest, WritesMillisecondsRoundedDown) {
  struct Case {
    Time t;
    std::string json;
  } cases[] = {
      {Time(), "-62135596800000"},
      {Time::UnixMilli(1700000000000), "1700000000000"},
      {Time::Unix(1, 1500000), "1001"},
      {Time::Unix(-1, 500000000), "-500"},
      {Time::Unix(0, -1), "-1"},
      {Time::Unix(kYear0, 0), "-62167219200000"},
      // The ends of the millisecond range.
      {Time::UnixMilli(INT64_MIN), "-9223372036854775808"},
      {Time::UnixMilli(INT64_MIN + 1), "-9223372036854775807"},
      {Time::UnixMilli(INT64_MAX), "9223372036854775807"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.MarshalJSON(), c.json);
  EXPECT_TRUE(Time().IsZero());
  Time earliest;
  ASSERT_FALSE(earliest.UnmarshalJSON("-9223372036854775808"));
  EXPECT_EQ(earliest.MarshalJSON(), "-9223372036854775808");
}

TEST(DurationTest, Milliseconds) {
  Duration d;
  ASSERT_FALSE(d.UnmarshalJSON("1500"));
  EXPECT_EQ(d.Nanoseconds, 1500000000);
  EXPECT_EQ(d.MarshalJSON(), "1500");
  EXPECT_EQ(Duration{999999}.MarshalJSON(), "0");
  EXPECT_EQ(Duration{-1500000}.MarshalJSON(), "-1");
  ASSERT_FALSE(d.UnmarshalJSON("-9223372036854"));
  EXPECT_EQ(d.Nanoseconds, -9223372036854000000);

  for (std::string bad : {"null", "1.5", "\"1500\"", "", "9223372036855", "-9223372036855", "99999999999999999999"}) {
    Duration kept{7};
    cause::Error err = kept.UnmarshalJSON(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(cause::Coder(err), "E0000000500") << bad;
    EXPECT_EQ(kept.Nanoseconds, 7) << bad;
  }
}

}  // namespace
}  // namespace mesh::types
