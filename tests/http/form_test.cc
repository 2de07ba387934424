// Query and URL-encoded forms, and the mapping of form values onto records.
#include "mesh/http/form.h"

#include <gtest/gtest.h>

#include <chrono>

#include "mesh/http/binding.h"
#include "records.h"

namespace mesh::http {
namespace {

using macro::Any;
using testing::Loose;
using testing::Node;
using testing::Sample;
using testing::With;

// A pair that fails is dropped and the reading goes on, so "a=%zz&b=1" still gives b. With two bad
// pairs, as in "a=%4&b=%", the first error is kept. In the second row '+' and %41 give the name "
// A", the empty piece between the two '&' is skipped, and "=v" is a value under the empty name.
TEST(ParseQuery, SplitsUnescapesAndReportsTheFirstFailure) {
  struct Case {
    std::string_view text;
    FormValues values;
    std::string_view err;
  } cases[] = {
      {"a=1&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}, ""},
      {"+%41=%20x+y&&=v", {{" A", {" x y"}}, {"", {"v"}}}, ""},
      {"a=%zz&b=1", {{"b", {"1"}}}, R"(invalid URL escape "%zz")"},
      {"a=%4&b=%", {}, R"(invalid URL escape "%4")"},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    FormValues values;
    cause::Error err = ParseQuery(c.text, values);
    // Compared for the failing rows too, because the values read so far are part of the result
    // even when there is an error.
    EXPECT_EQ(values, c.values) << c.text;
    EXPECT_EQ(err.Text(), c.err) << c.text;
  }
}

// The order matters further on: MapForm gives a plain field the first value, so a body value wins
// over a query value of the same name. The body is read only for POST, PUT and PATCH, and only
// with the URL-encoded type, whose case and parameters do not matter.
TEST(ParseForm, BodyValuesComeBeforeQueryValues) {
  struct Case {
    std::string method, type;
    std::vector<std::string> a;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", {"body", "query"}},
      {"PUT", "Application/X-WWW-Form-Urlencoded; charset=utf-8", {"body", "query"}},
      {"PATCH", "application/x-www-form-urlencoded", {"body", "query"}},
      {"GET", "application/x-www-form-urlencoded", {"query"}},     // a GET body is no form
      {"DELETE", "application/x-www-form-urlencoded", {"query"}},  // nor a DELETE body
      {"POST", "text/plain", {"query"}},
      {"POST", "", {"query"}},
  };
  for (const Case& c : cases) {
    auto [values, err] = ParseForm(With(c.method, c.type, "a=body", "a=query"));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(values["a"], c.a) << c.method << " " << c.type;
  }
  // The body is one byte over the limit. That is an error, yet the query values are still
  // returned.
  auto [values, err] =
      ParseForm(With("POST", "application/x-www-form-urlencoded", std::string(kMaxFormBody + 1, 'a'), "q=1"));
  EXPECT_EQ(err.Text(), "http: POST too large");
  EXPECT_EQ(values["q"], std::vector<std::string>{"1"});
}

// Maps one name's values onto a fresh Sample.
cause::Error MapOne(Sample& s, std::string name, std::vector<std::string> values) {
  // The name is the one the form uses, which a tag can change: the field Stamp is reached as
  // "stamp".
  return MapForm(Any::Ref(&s), FormValues{{std::move(name), std::move(values)}});
}

// Unix seconds of a UTC civil time.
int64_t Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  using namespace std::chrono;
  // Days since 1970 times 86400 plus the time of day: 2024-05-01 08:30 is 19844 * 86400 + 30600 =
  // 1714552200. The cast comes before the product because year 0, which the Kitchen rows need, is
  // about -62 billion seconds, too much for 32 bits.
  return static_cast<int64_t>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count()) * 86400 +
         hh * 3600 + mm * 60 + ss;
}

// "time_format" layouts as callers write them, read in the zone of "time_location" or
// "time_utc"; texts that do not fit fail with the time reader's texts.
TEST(MapForm, TimesInLayoutsAndNamedZones) {
  // Each row names a field of testing::Times, and through it the layout and zone to read with. The
  // layouts are patterns made of Go's reference time, as the expected error texts show.
  struct Case {
    Case(std::string f, std::string t, int64_t s, int32_t n = 0, std::string e = "")
        : field(std::move(f)), text(std::move(t)), seconds(s), nanos(n), err(std::move(e)) {}
    std::string field, text;
    int64_t seconds;
    int32_t nanos;
    // Empty for a row that must succeed; otherwise seconds and nanos are not looked at.
    std::string err;
  };
  // Berlin is one hour ahead of UTC in winter and two in summer, so 12:00 is 11:00 UTC in January
  // and 10:00 in July. In the Yday rows, day 060 of the leap year 2024 is 29 February (31 + 29),
  // and the offset +0100 takes off 3600 seconds; 2023 has only 365 days, so 366 fails. Kitchen has
  // no date in its layout, which leaves 1 January of year 0, and its hours run to 12, so 13:04PM
  // fails.
  const Case cases[] = {
      {"Plain", "2024-05-01 08:30:00", Utc(2024, 5, 1, 8, 30)},
      {"Plain", "2024-05-01T08:30:00", 0, 0,
       R"(parsing time "2024-05-01T08:30:00" as "2006-01-02 15:04:05": cannot parse "T08:30:00" as " ")"},
      {"Plain", "2024-02-30 10:00:00", 0, 0, R"(parsing time "2024-02-30 10:00:00": day out of range)"},
      {"Plain", "2024-05-01 24:00:00", 0, 0, R"(parsing time "2024-05-01 24:00:00": hour out of range)"},
      {"Plain", "2024-05-01 08:30:00 extra", 0, 0,
       R"(parsing time "2024-05-01 08:30:00 extra": extra text: " extra")"},
      {"Plain", "2024-05-01 08:30:00.25", Utc(2024, 5, 1, 8, 30), 250000000},  // a fraction not in the layout
      // Europe/Berlin: summer and winter; the skipped 02:30 reads as 03:30 summer time; the repeated
      // 02:30 as winter time.
      {"Berlin", "2024-07-01 12:00", Utc(2024, 7, 1, 10, 0)},
      {"Berlin", "2024-01-15 12:00", Utc(2024, 1, 15, 11, 0)},
      {"Berlin", "2024-03-31 02:30", Utc(2024, 3, 31, 1, 30)},
      {"Berlin", "2024-10-27 02:30", Utc(2024, 10, 27, 1, 30)},
      {"Ansic", "Mon Jul  1 12:00:00 2024", Utc(2024, 7, 1, 12, 0)},
      {"Ansic", "Mon Jul 1 12:00:00 2024", Utc(2024, 7, 1, 12, 0)},
      {"Ansic", "Xyz Jul  1 12:00:00 2024", 0, 0,
       R"(parsing time "Xyz Jul  1 12:00:00 2024" as "Mon Jan _2 15:04:05 2006": cannot parse "Xyz Jul  1 12:00:00 2024" as "Mon")"},
      {"Ansic", "Mon Jul 1 12:00 2024", 0, 0,
       R"(parsing time "Mon Jul 1 12:00 2024" as "Mon Jan _2 15:04:05 2006": cannot parse " 2024" as ":")"},
      // Abbreviations: the zone's own, UTC, GMT with hours, and one the zone does not use (offset 0).
      {"Rfc1123", "Mon, 01 Jul 2024 12:00:00 CEST", Utc(2024, 7, 1, 10, 0)},
      {"Rfc1123", "Mon, 15 Jan 2024 12:00:00 CET", Utc(2024, 1, 15, 11, 0)},
      {"Rfc1123", "Mon, 15 Jan 2024 12:00:00 UTC", Utc(2024, 1, 15, 12, 0)},
      {"Rfc1123", "Mon, 15 Jan 2024 12:00:00 GMT+3", Utc(2024, 1, 15, 9, 0)},
      {"Rfc1123", "Mon, 15 Jan 2024 12:00:00 PST", Utc(2024, 1, 15, 12, 0)},
      {"Rfc1123", "Mon, 15 Jan 2024 12:00:00 cet", 0, 0,
       R"(parsing time "Mon, 15 Jan 2024 12:00:00 cet" as "Mon, 02 Jan 2006 15:04:05 MST": cannot parse "cet" as "MST")"},
      {"Nano", "2024-05-01T08:30:00.123456789+02:00", Utc(2024, 5, 1, 6, 30), 123456789},
      {"Nano", "2024-05-01T08:30:00Z", Utc(2024, 5, 1, 8, 30)},
      {"Nano", "2024-05-01T08:30:00+2:00", 0, 0,
       R"(parsing time "2024-05-01T08:30:00+2:00" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "+2:00" as "Z07:00")"},
      {"Kitchen", "3:04PM", Utc(0, 1, 1, 15, 4)},
      {"Kitchen", "12:30AM", Utc(0, 1, 1, 0, 30)},
      {"Kitchen", "13:04PM", 0, 0, R"(parsing time "13:04PM": hour out of range)"},
      {"Yday", "2024.060 +0100", Utc(2024, 2, 29, 0, 0) - 3600},
      {"Yday", "2023.366 +0100", 0, 0, R"(parsing time "2023.366 +0100": day-of-year out of range)"},
      {"Nowhere", "2024-05-01", 0, 0, "unknown time zone Europe/Nowhere"},
  };
  for (const Case& c : cases) {
    // A fresh record for every row, so that a time left by an earlier row cannot pass for this
    // one's.
    testing::Times t;
    cause::Error err = MapForm(Any::Ref(&t), FormValues{{c.field, {c.text}}});
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.field << " " << c.text;
    if (!c.err.empty()) continue;
    // Finds the member for the row's field. Whatever is not named here is taken as Yday, so a new
    // field in the table needs a branch of its own; Nowhere needs none because its row fails and
    // has been skipped.
    const types::Time* got = c.field == "Plain"     ? &t.Plain
                             : c.field == "Berlin"  ? &t.Berlin
                             : c.field == "Ansic"   ? &t.Ansic
                             : c.field == "Rfc1123" ? &t.Rfc1123
                             : c.field == "Nano"    ? &t.Nano
                             : c.field == "Kitchen" ? &t.Kitchen
                                                    : &t.Yday;
    EXPECT_EQ(got->UnixSeconds(), c.seconds) << c.field << " " << c.text;
    EXPECT_EQ(got->Nanos(), c.nanos) << c.field << " " << c.text;
  }
}

// The kind of the field decides what happens with several values: a list converts each of them, a
// plain field takes the first and ignores the rest without an error.
TEST(MapForm, ListsTakeEveryValuePlainFieldsTheFirst) {
  Sample s;
  ASSERT_FALSE(MapForm(
      Any::Ref(&s),
      FormValues{
          {"Tags", {"x", "y"}}, {"Name", {"first", "second"}}, {"Numbers", {"1", "-2"}}, {"Zone", {"z"}}}));
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.Name, "first");
  EXPECT_EQ(s.Numbers, (std::vector<int32_t>{1, -2}));
  EXPECT_EQ(s.Base.Zone, "z");  // embedded fields by their own names
  // Serial keys are not form names.
  Sample t;
  // Unlike the JSON binding, the form compares names with their case, so "name" does not reach
  // Name. Names that match nothing are no error.
  ASSERT_FALSE(MapForm(Any::Ref(&t), FormValues{{"name", {"n"}}, {"tags", {"t"}}}));
  EXPECT_EQ(t.Name, "");
  EXPECT_TRUE(t.Tags.empty());
}

// The limits come from the field's width: 9223372036854775808 is one over the 64-bit maximum, 300
// is too large for 8 bits with sign, 70000 is above 65535, and 1e40 overflows a float but not a
// double. "-1" for the unsigned Port is a syntax error and not a range error. An empty text is
// accepted for On but not for Wait or stamp. Triple needs exactly three values and says so before
// it looks at any of them.
TEST(MapForm, ConversionsAndTheirErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string err;
  } cases[] = {
      {"On", {"yes"}, R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"On", {"True"}, ""},
      {"On", {""}, ""},
      {"Count", {"x"}, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"Count", {"+12"}, ""},
      {"Count",
       {"9223372036854775808"},
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"Small", {"300"}, R"(strconv.ParseInt: parsing "300": value out of range)"},
      {"Small", {"-128"}, ""},
      {"Port", {"-1"}, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"Port", {"70000"}, R"(strconv.ParseUint: parsing "70000": value out of range)"},
      {"Ratio", {"abc"}, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {"Ratio", {"1e400"}, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"Ratio", {"-2.5e-3"}, ""},
      {"Weight", {"1e40"}, R"(strconv.ParseFloat: parsing "1e40": value out of range)"},
      {"Wait", {"5"}, R"(time: missing unit in duration "5")"},
      {"Wait", {"1x"}, R"(time: unknown unit "x" in duration "1x")"},
      {"Wait", {""}, R"(time: invalid duration "")"},
      {"Triple", {"1", "2"}, R"(["1" "2"] is not valid value for [3]uint8)"},
      {"Triple", {"1", "2", "256"}, R"(strconv.ParseUint: parsing "256": value out of range)"},
      {"Detail", {"{"}, "unexpected end of JSON input"},
      {"When", {"yesterday"}, ""},  // filled below: the time reader's own text
      {"stamp", {""}, R"(strconv.ParseInt: parsing "": invalid syntax)"},
  };
  for (const Case& c : cases) {
    Sample s;
    cause::Error err = MapOne(s, c.name, c.values);
    // Only the failure is checked here, since the row does not spell out the text.
    if (c.name == "When") {
      EXPECT_TRUE(err) << c.name;
      continue;
    }
    EXPECT_EQ(err.Text(), c.err) << c.name << " " << c.values[0];
  }
  // An untyped slot gives the mapper no type to convert the text to, so even "1" is refused.
  Loose loose;
  EXPECT_EQ(MapForm(Any::Ref(&loose), FormValues{{"Value", {"1"}}}).Text(), "unknown type");
}

TEST(MapForm, ConvertedValues) {
  Sample s;
  // One call fills fields of many kinds. Detail and Attachments take their single value as JSON,
  // where the serial keys count ("note", "level") and not the field names.
  ASSERT_FALSE(MapForm(Any::Ref(&s), FormValues{{"Count", {"-7"}},
                                                {"Port", {"8080"}},
                                                {"Ratio", {"0.25"}},
                                                {"On", {"1"}},
                                                {"Wait", {"1h30m0.5s"}},
                                                {"Detail", {R"({"note":"j","level":2})"}},
                                                {"Attachments", {R"({"a":"b"})"}},
                                                {"Maybe", {"5"}},
                                                {"Triple", {"1", "2", "3"}},
                                                {"When", {"2023-11-14T22:13:20Z"}},
                                                {"stamp", {"1700000000"}}}));
  EXPECT_EQ(s.Count, -7);
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.Ratio, 0.25);
  EXPECT_TRUE(s.On);
  // 1h30m is 90 minutes, and 0.5s adds 500 milliseconds.
  EXPECT_EQ(s.Wait, std::chrono::minutes(90) + std::chrono::milliseconds(500));
  ASSERT_TRUE(s.Detail);
  EXPECT_EQ(s.Detail->Note, "j");
  EXPECT_EQ(s.Detail->Level, 2);
  EXPECT_EQ(s.Attachments, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(s.Maybe, 5);
  EXPECT_EQ(s.Triple, (std::array<uint8_t, 3>{1, 2, 3}));
  // When and stamp hold the same instant, written once as a date and once as Unix seconds, so only
  // their zones tell them apart.
  EXPECT_EQ(s.When.UnixSeconds(), 1700000000);
  EXPECT_EQ(s.When.zone(), types::Time::Zone::kUTC);
  EXPECT_EQ(s.Stamp.UnixSeconds(), 1700000000);
  EXPECT_EQ(s.Stamp.zone(), types::Time::Zone::kLocal);  // unix seconds are read in the local zone
}

TEST(MapForm, TagsSkipRenameAndDefault) {
  Sample s;
  // These values are set beforehand to tell a field that is left alone from one that is
  // overwritten, even with the empty text.
  s.Skipped = "kept";
  s.Fallback = "before";
  s.Name = "untouched";
  ASSERT_FALSE(MapForm(Any::Ref(&s), FormValues{{"Skipped", {"x"}}, {"Keyed", {"by field name"}}}));
  EXPECT_EQ(s.Skipped, "kept");    // form:"-"
  EXPECT_EQ(s.Fallback, "");       // default= with nothing after it: the empty text
  EXPECT_EQ(s.Keyed, "7");         // the tag's name is "k", absent: its default
  EXPECT_EQ(s.Name, "untouched");  // no value, no default: left alone
  EXPECT_FALSE(s.Detail);          // nothing set through it: the reference stays absent
  EXPECT_FALSE(s.Maybe);
  // A value in the form wins over the tag's default, and also over the "7" that the previous call
  // left in the field.
  ASSERT_FALSE(MapForm(Any::Ref(&s), FormValues{{"k", {"given"}}}));
  EXPECT_EQ(s.Keyed, "given");
  // For a time the empty text means the zero time and is no error, unlike a text that cannot be
  // read.
  Sample empty;
  ASSERT_FALSE(MapForm(Any::Ref(&empty), FormValues{{"When", {""}}}));
  EXPECT_TRUE(empty.When.IsZero());
}

// A map of texts keeps the last value of a name ("2" for a), whereas a plain record field takes
// the first. Maps with other value types are refused as a whole: "3" would convert to a number,
// but no conversion is tried.
TEST(MapForm, MapsTakeLastOrEveryValue) {
  FormValues values{{"a", {"1", "2"}}, {"b", {"3"}}};
  std::map<std::string, std::string> last;
  ASSERT_FALSE(MapForm(Any::Ref(&last), values));
  EXPECT_EQ(last, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  std::map<std::string, std::vector<std::string>> all;
  ASSERT_FALSE(MapForm(Any::Ref(&all), values));
  EXPECT_EQ(all, (std::map<std::string, std::vector<std::string>>{{"a", {"1", "2"}}, {"b", {"3"}}}));
  std::map<std::string, int32_t> numbers;
  EXPECT_EQ(MapForm(Any::Ref(&numbers), values).Text(), "can not convert to map of strings");
  std::map<std::string, std::vector<int32_t>> lists;
  EXPECT_EQ(MapForm(Any::Ref(&lists), values).Text(), "can not convert to map slices of strings");
}

TEST(MapForm, ASelfReferringRecordEnds) {
  Node n;
  // "Name" would match in every Next below n, so without a stop the mapper would go on making
  // records without end.
  ASSERT_FALSE(MapForm(Any::Ref(&n), FormValues{{"Name", {"x"}}}));
  EXPECT_EQ(n.Name, "x");
  ASSERT_TRUE(n.Next);  // the reference is made for what it takes...
  EXPECT_EQ(n.Next->Name, "x");
  EXPECT_FALSE(n.Next->Next);  // ...but not entered again
  Node none;
  // No name matches anywhere below, so no references are made; a record must not gain empty
  // children just because the mapper looked into them.
  ASSERT_FALSE(MapForm(Any::Ref(&none), FormValues{{"Missing", {"x"}}}));
  EXPECT_FALSE(none.Next);
  EXPECT_FALSE(none.Other);
  // A record field named in the form reads its value as JSON.
  Node json;
  // Here the form names the reference itself. The value is then read as JSON, so its "name" is a
  // serial key and not the form name "Name".
  EXPECT_EQ(MapForm(Any::Ref(&json), FormValues{{"Other", {R"({"name":"o"})"}}}).Text(), "");
  ASSERT_TRUE(json.Other);
  EXPECT_EQ(json.Other->Name, "o");
}

// A text is an optional sign and then numbers with units that are added up: -1.5h is -1.5 * 3600 *
// 10^9 ns. Only "0" may go without a unit. The negative limit reaches one further than the
// positive one, so the size must be held without its sign until the end. 3000000h is about 1.08 *
// 10^19 ns, above the limit of about 9.22 * 10^18. The bytes C2 B5 are the micro sign in UTF-8.
TEST(ParseDuration, GoDurationTexts) {
  struct Case {
    std::string_view text;
    int64_t ns;
    std::string_view err;
  } cases[] = {
      {"0", 0, ""},
      {"-1.5h", -5400000000000, ""},
      {"+2.5s", 2500000000, ""},
      {"1h30m", 5400000000000, ""},
      {"1us", 1000, ""},
      {"1\xC2\xB5s", 1000, ""},
      {".5ms", 500000, ""},
      {"300ms1ns", 300000001, ""},
      {"", 0, R"(time: invalid duration "")"},
      {"-", 0, R"(time: invalid duration "-")"},
      {".s", 0, R"(time: invalid duration ".s")"},
      {"1", 0, R"(time: missing unit in duration "1")"},
      {"1d", 0, R"(time: unknown unit "d" in duration "1d")"},
      {"9223372036854775807ns", 9223372036854775807, ""},
      {"9223372036854775808ns", 0, R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775808ns", INT64_MIN, ""},
      {"3000000h", 0, R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    auto [ns, err] = ParseDuration(c.text);
    EXPECT_EQ(err.Text(), c.err) << c.text;
    // The number is compared only for the rows that succeed; what comes with an error is left
    // open.
    if (c.err.empty()) {
      EXPECT_EQ(ns, c.ns) << c.text;
    }
  }
}

TEST(FormBinding, BindsQueryAndBodyByFieldName) {
  Sample s;
  // The JSON type and body are there to be ignored: GET forces the form binding, which reads the
  // query, so Name is "q" and not "json".
  Request get = With("GET", "application/json", R"({"Name":"json"})", "Name=q&Tags=a&Tags=b");
  ASSERT_FALSE(BindingFor(get.method, ContentTypeOf(get)).Bind(get, Any::Ref(&s)).err);
  EXPECT_EQ(s.Name, "q");
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  Sample p;
  Request post = With("POST", "application/x-www-form-urlencoded", "Name=body&Tags=b1", "Name=query&Tags=q1");
  ASSERT_FALSE(FormBinding().Bind(post, Any::Ref(&p)).err);
  EXPECT_EQ(p.Name, "body");
  // The list shows the merged order, body before query; Name above takes the first of the two for
  // the same reason.
  EXPECT_EQ(p.Tags, (std::vector<std::string>{"b1", "q1"}));
  Sample bad;
  Request broken = With("POST", "", "", "Count=%zz");
  EXPECT_EQ(FormBinding().Bind(broken, Any::Ref(&bad)).err.Text(), R"(invalid URL escape "%zz")");
  // A target without an object gets a new one.
  auto [made, err] = FormBinding().Bind(With("GET", "", "", "Name=new"), Any::Empty<Sample>());
  ASSERT_FALSE(err) << err.Text();
  // The target was an empty temporary, so the new object can only be reached through the returned
  // value; a caller that passes no object must use that one.
  ASSERT_TRUE(made.As<Sample>());
  EXPECT_EQ(made.As<Sample>()->Name, "new");
}

}  // namespace
}  // namespace mesh::http
