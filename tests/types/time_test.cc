// Tests of the JSON and text forms of Time and the JSON form of Duration.
#include "mesh/types/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace mesh::types {
namespace {

// This lies 366 days before Time::kZeroUnix, since year 0 counts as a leap year. A clock text
// without a date is counted from this second, and it is also the earliest instant that MarshalText
// writes.
constexpr int64_t kYear0 = -62167219200;  // 0000-01-01T00:00:00Z

// UnmarshalJSON picks the form by the number of characters: 8 is a clock, 10 a date, 19 a date
// with a clock, and the 25-character cases are RFC 3339. The other lengths here are read as a
// count of milliseconds, apart from the empty text, null and undefined, which give the zero Time.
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
      // 25 characters: RFC 3339, an offset other than the local zone's giving the instant in UTC.
      {"2024-05-01T08:30:00+08:00", 1714523400, 0, Time::Zone::kUTC},
      {"2024-05-01T00:30:00.1234Z", 1714523400, 123400000, Time::Zone::kUTC},
      {"", Time::kZeroUnix, 0, Time::Zone::kUTC},
      {"null", Time::kZeroUnix, 0, Time::Zone::kUTC},
      {"undefined", Time::kZeroUnix, 0, Time::Zone::kUTC},
  };
  for (const Case& c : cases) {
    Time t;
    ASSERT_FALSE(t.UnmarshalJSON(c.text)) << c.text;
    EXPECT_EQ(t.UnixSeconds(), c.sec) << c.text;
    // The nanoseconds count forward from the second, even before 1970: -1 millisecond is second -1
    // plus 999000000 nanoseconds, not second 0 minus 1000000.
    EXPECT_EQ(t.Nanos(), c.nsec) << c.text;
    EXPECT_EQ(t.zone(), c.zone) << c.text;
  }
}

// The length alone settles the form, so a text of the wrong shape is not tried in another one. The
// ten digits of 1700000000 are taken for a date: 1700 is read as the year, and the rest fails
// where a dash must stand. Quotes are not stripped either, so a quoted count fails as a number.
TEST(TimeTest, RefusesWhatDoesNotFitItsLength) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"\"1700000000000\"", "strconv.ParseInt: parsing \"\\\"1700000000000\\\"\": invalid syntax"},
      {"abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"12345678", "parsing time \"12345678\" as \"15:04:05\": cannot parse \"345678\" as \":\""},
      {"1700000000", "parsing time \"1700000000\" as \"2006-01-02\": cannot parse \"000000\" as \"-\""},
      {"1234567890123456789",
       "parsing time \"1234567890123456789\" as \"2006-01-02 15:04:05\": cannot parse \"567890123456789\" as "
       "\"-\""},
      {"1234567890123456789012345", "parsing time \"1234567890123456789012345\" as RFC 3339: bad layout"},
      {"2024-05-01T24:30:00+08:00",
       "parsing time \"2024-05-01T24:30:00+08:00\" as RFC 3339: hour out of range"},
      {"24:00:00", "parsing time \"24:00:00\": hour out of range"},
      {"12:60:00", "parsing time \"12:60:00\": minute out of range"},
      {"2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {"2023-13-01", "parsing time \"2023-13-01\": month out of range"},
      {"ab:cd:ef", "parsing time \"ab:cd:ef\" as \"15:04:05\": cannot parse \"ab:cd:ef\" as \"15\""},
  };
  for (const Case& c : cases) {
    // The 5 milliseconds are a marker: a refused text must leave the target as it was, which the
    // last check of the loop relies on.
    Time t = Time::UnixMilli(5);
    cause::Error err = t.UnmarshalJSON(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(cause::Coder(err), "E0000000500");
    EXPECT_EQ(cause::Parse(err).message, c.message);
    EXPECT_EQ(t.UnixMilliseconds(), 5) << "unchanged";
  }
}

// Rounding goes towards the past, not towards zero. Half a second before 1970 is second -1 plus
// 500000000 nanoseconds and gives -500, while a single nanosecond before 1970 already gives -1.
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
  // INT64_MIN milliseconds are held as second -9223372036854776 plus 192 milliseconds. Multiplying
  // that second by 1000 gives -9223372036854776000, which is below the range of int64_t before the
  // 192 is added back, so the writer has to avoid that order.
  for (const Case& c : cases) EXPECT_EQ(c.t.MarshalJSON(), c.json);
  EXPECT_TRUE(Time().IsZero());
  Time earliest;
  // With its sign this text has 20 characters and is read as a number. The 19 digits of INT64_MAX
  // would be taken for a date with a clock.
  ASSERT_FALSE(earliest.UnmarshalJSON("-9223372036854775808"));
  EXPECT_EQ(earliest.MarshalJSON(), "-9223372036854775808");
}

// Sets the local zone for one test (a POSIX zone text needs no zone files) and puts the old one
// back after it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The value is copied into a string because the setenv below may invalidate the pointer that
    // getenv gave. The comma puts both assignments under the if.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // The C library keeps its own reading of TZ, and tzset makes it take up the new value.
    tzset();
  }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early, so later tests
  // do not inherit the zone.
  ~LocalZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from one set to the empty text. The C library treats the two differently, so
  // an empty old_ could not stand for both.
  bool had_ = false;
};

TEST(TimeTest, WritesRfc3339ToTheNanosecond) {
  // POSIX zone texts count the offset westward, so the minus sign means east of Greenwich: the
  // local time is +05:30, and 22:13:20Z is 03:43:20 on the next day.
  LocalZone zone("XST-05:30");
  struct Case {
    Time t;
    std::string text;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Unix(kYear0, 0), "0000-01-01T00:00:00Z"},
      {Time::Unix(1700000000, 0), "2023-11-14T22:13:20Z"},
      {Time::Unix(1700000000, 123000000), "2023-11-14T22:13:20.123Z"},
      {Time::Unix(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {Time::Unix(1700000000, 100), "2023-11-14T22:13:20.0000001Z"},
      {Time::Unix(-1, 0), "1969-12-31T23:59:59Z"},
      {Time::Unix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
      {Time::Unix(1700000000, 5, Time::Zone::kLocal), "2023-11-15T03:43:20.000000005+05:30"},
      {Time::UnixMilli(1700000000123), "2023-11-15T03:43:20.123+05:30"},
  };
  for (const Case& c : cases) {
    auto [text, err] = c.t.MarshalText();
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(text, c.text);
    Time back = Time::Unix(7, 0);
    ASSERT_FALSE(back.UnmarshalText(text)) << text;
    EXPECT_EQ(back, c.t) << text;
    // The zone survives because an offset equal to the local one reads back as kLocal and a Z as
    // kUTC. This holds only while the zone set above is in force.
    EXPECT_EQ(back.zone(), c.t.zone()) << text;
  }
  // RFC 3339 has four digits for the year, so the writer takes 0000 to 9999. The first case is one
  // nanosecond before year 0, the second is the first instant of year 10000.
  for (Time outside : {Time::Unix(kYear0, -1), Time::Unix(253402300800, 0), Time::UnixMilli(INT64_MIN)}) {
    auto [text, err] = outside.MarshalText();
    EXPECT_TRUE(err) << text;
  }
}

TEST(TimeTest, WritesUtcWhenTheLocalOffsetHasSeconds) {
  // An offset of 53 minutes and 28 seconds does not fit the hours and minutes of RFC 3339. The
  // writer keeps the instant exact and gives up the local form.
  LocalZone zone("LMT-00:53:28");
  auto [text, err] = Time::Unix(0, 0, Time::Zone::kLocal).MarshalText();
  ASSERT_FALSE(err);
  EXPECT_EQ(text, "1970-01-01T00:00:00Z");
}

// The reader is wider than the writer: it takes lower-case t and z, a space before the clock, and
// more than nine fraction digits, of which the surplus is cut off. With +00:01 at the start of
// year 0 it even gives an instant 60 seconds before the first one that can be written.
TEST(TimeTest, ReadsRfc3339) {
  LocalZone zone("XST-05:30");
  struct Case {
    std::string text;
    int64_t sec, nsec;
    Time::Zone zone;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000, 0, Time::Zone::kUTC},
      {"2023-11-14t22:13:20.5z", 1700000000, 500000000, Time::Zone::kUTC},
      {"2023-11-14 22:13:20.123456789Z", 1700000000, 123456789, Time::Zone::kUTC},
      {"2023-11-14T22:13:20.1234567891234Z", 1700000000, 123456789, Time::Zone::kUTC},
      {"2023-11-15T03:43:20+05:30", 1700000000, 0, Time::Zone::kLocal},
      {"2023-11-14T17:13:20-05:00", 1700000000, 0, Time::Zone::kUTC},
      {"2024-02-29T00:00:00Z", 1709164800, 0, Time::Zone::kUTC},
      {"0000-01-01T00:00:00+00:01", kYear0 - 60, 0, Time::Zone::kUTC},
      {"", Time::kZeroUnix, 0, Time::Zone::kUTC},
  };
  for (const Case& c : cases) {
    Time t = Time::Unix(7, 0);
    ASSERT_FALSE(t.UnmarshalText(c.text)) << c.text;
    EXPECT_EQ(t.UnixSeconds(), c.sec) << c.text;
    EXPECT_EQ(t.Nanos(), c.nsec) << c.text;
    EXPECT_EQ(t.zone(), c.zone) << c.text;
  }
  // Unlike UnmarshalJSON, this reader does not choose by length, so a bare date or a millisecond
  // count is refused. An offset is required, with two-digit hours up to 23 and minutes up to 59,
  // and a dot needs at least one digit after it.
  for (std::string bad :
       {"2023-11-14T22:13:20", "2023-11-14", "1700000000000", "2023-02-29T00:00:00Z", "2023-13-01T00:00:00Z",
        "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z", "2023-11-14T22:13:60Z", "2023-11-14T22:13:20.Z",
        "2023-11-14T22:13:20Zx", "2023-11-14T22:13:20+1:00", "2023-11-14T22:13:20+24:00",
        "2023-11-14T22:13:20+05:60", "2023-11-14X22:13:20Z", "+2023-11-14T22:13:20Z",
        "2023-11-14T22:13:20 Z"}) {
    Time kept = Time::Unix(7, 0);
    cause::Error err = kept.UnmarshalText(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(cause::Coder(err), "E0000000500") << bad;
    EXPECT_NE(cause::Parse(err).message.find("parsing time"), std::string::npos) << cause::Parse(err).message;
    EXPECT_EQ(kept.UnixSeconds(), 7) << "unchanged: " << bad;
  }
}

TEST(DurationTest, Milliseconds) {
  Duration d;
  ASSERT_FALSE(d.UnmarshalJSON("1500"));
  EXPECT_EQ(d.Nanoseconds, 1500000000);
  EXPECT_EQ(d.MarshalJSON(), "1500");
  EXPECT_EQ(Duration{999999}.MarshalJSON(), "0");
  // A Duration is cut towards zero, where a Time is rounded down: -1.5 milliseconds give -1 here,
  // not -2.
  EXPECT_EQ(Duration{-1500000}.MarshalJSON(), "-1");
  // This is the last whole millisecond whose nanoseconds fit in int64_t. One more, 9223372036855,
  // would need 9223372036855000000, past the limit of 9223372036854775807, and is refused below in
  // both signs.
  ASSERT_FALSE(d.UnmarshalJSON("-9223372036854"));
  EXPECT_EQ(d.Nanoseconds, -9223372036854000000);

  // null is an error for a Duration, although a Time reads it as zero.
  for (std::string bad :
       {"null", "1.5", "\"1500\"", "", "9223372036855", "-9223372036855", "99999999999999999999"}) {
    Duration kept{7};
    cause::Error err = kept.UnmarshalJSON(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(cause::Coder(err), "E0000000500") << bad;
    EXPECT_EQ(kept.Nanoseconds, 7) << bad;
  }
}

}  // namespace
}  // namespace mesh::types
