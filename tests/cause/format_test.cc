/*
 * Checks Sprintf by comparing its output with literal texts, one table for verbs and their misuse
 * and one for floating-point numbers. Misuse has to show in the output: a missing argument, a
 * wrong type, an unknown verb or a surplus argument leaves a "%!" marker in the text. A type of
 * the test's own shows how formatting is extended through FormatValue.
 */
#include "mesh/cause/format.h"

#include <gtest/gtest.h>

#include "mesh/cause/error.h"

namespace mesh::cause {
namespace {

struct Point {
  int x, y;
};
// Has to be in Point's namespace: it is declared after the header, so a template there can find it
// only by argument-dependent lookup. It appends to out, which may already hold earlier text.
void FormatValue(std::string& out, const Point& p) { out += Sprintf("{%d %d}", p.x, p.y); }

TEST(SprintfTest, VerbsAndMisuse) {
  // Only the address is printed, and nothing reads through this pointer.
  const void* p = reinterpret_cast<const void*>(0x1f);
  Error none;
  struct Row {
    std::string got;
    const char* want;
  };
  const Row rows[] = {
      {Sprintf("%s and %d", "a", 42), "a and 42"},
      {Sprintf("%v %v %v %v", 1, "x", true, nullptr), "1 x true <nil>"},
      {Sprintf("%v", -7LL), "-7"},
      {Sprintf("%d", 18446744073709551615ULL), "18446744073709551615"},
      {Sprintf("%X %x %X", 255, 255, "hi"), "FF ff 6869"},
      {Sprintf("%X", -31), "-1F"},
      {Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q", "中文"), "\"中文\""},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%p", p), "0x1f"},
      {Sprintf("%p", static_cast<const void*>(nullptr)), "0x0"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("%z", 5), "%!z(int=5)"},
      {Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%T %T %T", 1, "s", 2.5), "int string float64"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", Error::Plain("boom")), "boom"},
      {Sprintf("%s", Error::Plain("boom")), "boom"},
      {Sprintf("%v", Point{1, 2}), "{1 2}"},
      {Sprintf("%s", BytesArg{"raw"}), "raw"},
      {Sprintf("%v", BytesArg{"\x01\x02"}), "[1 2]"},
      {Sprintf("%v", int8_t{-3}), "-3"},
      {Sprintf("%v", uint8_t{200}), "200"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

// The exponent form starts at 1e6 and below 0.0001: 100000 and 0.0001 are written out, 1e6 gives
// "1e+06" and 0.00001 gives "1e-05".
TEST(SprintfTest, FloatsFollowShortestForm) {
  struct Row {
    double v;
    const char* want;
  };
  const Row rows[] = {
      {0, "0"},           {1.5, "1.5"},         {-2.25, "-2.25"},
      {100000, "100000"}, {1e6, "1e+06"},       {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},   {0.1, "0.1"},
      {1e21, "1e+21"},    {123.456, "123.456"},
  };
  for (const Row& r : rows) EXPECT_EQ(Sprintf("%v", r.v), r.want) << r.v;
  // As a double, 0.1f is about 0.100000001490116, so "0.1" comes out only if the shortest digits
  // are sought at float precision.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
}

}  // namespace
}  // namespace mesh::cause
