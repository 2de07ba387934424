// The shared text helpers: splitting and case, errno texts, JSON strings and numbers, log-safe
// texts and the position a plain error keeps.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "mesh/cause/error.h"
#include "mesh/cause/json_text.h"
#include "mesh/cause/log_text.h"
#include "mesh/cause/strings.h"

namespace mesh::cause {
namespace {

TEST(StringsTest, SplitKeepsEveryPiece) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ','), V{""});
  EXPECT_EQ(Split("a", ','), V{"a"});
  EXPECT_EQ(Split(",a,,b,", ','), (V{"", "a", "", "b", ""}));
  EXPECT_EQ(Join({"a", "", "b"}, ".."), "a....b");
  EXPECT_EQ(Join({}, "."), "");
}

TEST(StringsTest, TrimAndCase) {
  EXPECT_EQ(TrimBlank(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
  EXPECT_EQ(TrimBlank(" \t "), "");
  EXPECT_EQ(Lower("MiXed-ÄZ09"), "mixed-Äz09");  // only ASCII letters change
  EXPECT_TRUE(EqualFold("Mesh-Trace-ID", "mesh-trace-id"));
  EXPECT_FALSE(EqualFold("mesh-trace-id", "mesh-trace-ie"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 are not letters
}

TEST(StringsTest, EqualFoldFollowsUnicodeSimpleCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"ÄBC", "äbc", true},
      {"\u212A", "k", true},                               // the Kelvin sign folds to k ...
      {"\u212A", "K", true},                               // ... and so matches K too
      {"Stra\u017Fe", "STRASE", true},                     // long s folds to s
      {"\u03A3\u03C3\u03C2", "\u03C3\u03C3\u03C3", true},  // capital, small and final sigma
      {"\u1E9E", "\u00DF", true},              // capital sharp s folds to sharp s (simple folding) ...
      {"\u00DF", "ss", false},                 // ... but never to "ss" (that is full folding)
      {"\u0130", "i", false},                  // dotted capital I has only a full or Turkic folding
      {"\u13A0", "\uAB70", true},              // Cherokee folds to the capitals
      {"\U00010400", "\U00010428", true},      // Deseret, four-byte sequences
      {"\U0001E900", "\U0001E922", true},      // Adlam, the last row of the table
      {"\u0100\u0101", "\u0101\u0100", true},  // alternating capital and small letters
      {"\u0101", "\u0102", false},
      {"\u00E0", "\u00C1", false},  // different letters stay different
      {"\xff", "\xff", true},       // a byte that starts no character matches itself only
      {"\xff", "\xfe", false},
      {"\xc3", "\xc3\x84", false},  // a truncated sequence is not the character
      {"a\xc3", "A\xc3", true},
      {"\xe2\x84", "k", false},
      {"\xc1\x81", "A", false},                 // an overlong form is bytes, not the letter
      {"\xed\xa0\x80", "\xed\xa0\x81", false},  // surrogates are bytes
      {"abc", "abcd", false},
      {"Mesh-Trace-ID", "mesh-trace-id", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << Quote(c.b) << " " << Quote(c.a);
  }
  // Every row of the folding table folds onto a fixed point.
  for (char32_t c = 0; c < 0x20000; ++c)
    ASSERT_EQ(SimpleFold(SimpleFold(c)), SimpleFold(c)) << static_cast<uint32_t>(c);
  EXPECT_EQ(SimpleFold(U'\u1F88'), U'\u1F80');
  EXPECT_EQ(SimpleFold(U'\u00B5'), U'\u03BC');
  EXPECT_EQ(SimpleFold(U'a'), U'a');
}

TEST(StringsTest, ErrnoTextNamesTheError) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(EPIPE), "Broken pipe");
  EXPECT_FALSE(ErrnoText(123456).empty());
}

TEST(JsonTextTest, StringsInBothEscapeForms) {
  struct Case {
    std::string in;
    std::string plain;
    std::string html;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"\u00e9\u4e16\U0001f600", "\"\u00e9\u4e16\U0001f600\"", "\"\u00e9\u4e16\U0001f600\""},
      {"\u2028\u2029", "\"\u2028\u2029\"", R"("\u2028\u2029")"},
      // Invalid UTF-8: a lone continuation, an overlong form, a surrogate, a cut sequence.
      {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string plain, html;
    AppendJsonString(plain, c.in, JsonEscape::kPlain);
    AppendJsonString(html, c.in, JsonEscape::kHtmlSafe);
    EXPECT_EQ(plain, c.plain) << c.in;
    EXPECT_EQ(html, c.html) << c.in;
  }
}

TEST(JsonTextTest, FloatsInTheShortestForm) {
  struct Case {
    double in;
    bool single;
    std::string out;
  };
  const Case cases[] = {
      {0, false, "0"},
      {-0.0, false, "-0"},
      {1.5, false, "1.5"},
      {0.1, false, "0.1"},
      {0.1, true, "0.1"},
      {1e20, false, "100000000000000000000"},
      {1e21, false, "1e+21"},
      {1e-6, false, "0.000001"},
      {1e-7, false, "1e-7"},
      {1.25e-8, false, "1.25e-8"},
      {3.4e38, true, "3.4e+38"},
      // Past the float's exact integers the digits are the shortest ones, padded with zeros.
      {123456789, true, "123456790"},
      {1.2345678901234567e19, false, "12345678901234567000"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonFloat(out, c.in, c.single);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LogTextTest, EscapesAndCutsOutsideBytes) {
  EXPECT_EQ(LogText("zuvado.node.inst.mesh.test"), "zuvado.node.inst.mesh.test");
  EXPECT_EQ(LogText(std::string("a\nb\0c", 5)), "a\\x0ab\\x00c");
  EXPECT_EQ(LogText("x,y\\z\x7f\xff"), "x\\x2cy\\x5cz\\x7f\\xff");
  const std::string long_text(300, 'a');
  EXPECT_EQ(LogText(long_text), std::string(256, 'a') + "...(300 bytes)");
  EXPECT_EQ(LogText(std::string(256, 'b')), std::string(256, 'b'));
}

TEST(PlainfTest, FormatsAndKeepsThePosition) {
  const int line = __LINE__ + 1;
  const Error err = Plainf("read %s: %d", "x", 5);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "read x: 5");
  ASSERT_NE(err.As<PlainError>(), nullptr);
  EXPECT_EQ(err.As<PlainError>()->At(), "text_test.cc:" + std::to_string(line));
  // Wrapped, it reads as any platform error does: its text and the wrapping position.
  EXPECT_EQ(Coder(ErrorOf(err)), "E0000000500");
}

}  // namespace
}  // namespace mesh::cause
