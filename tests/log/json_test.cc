// The JSON writer and reader of log lines.
#include "mesh/log/json.h"

#include <gtest/gtest.h>

namespace mesh::log {
namespace {

TEST(JsonStringTest, EscapesLikeLogLines) {
  struct Case {
    std::string_view in;
    std::string_view line;  // AppendJsonString
    std::string_view html;  // AppendHtmlSafeJsonString
  };
  // The case that starts with \x00 needs its explicit length of 3: built from a plain char
  // pointer, the view would end at the NUL and test an empty string.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"h\xc3\xa9llo \xe2\x80\xa8", "\"h\xc3\xa9llo \xe2\x80\xa8\"", "\"h\xc3\xa9llo \\u2028\""},
      // Invalid UTF-8 (a lone continuation byte, a truncated sequence, an overlong form, a
      // surrogate) becomes U+FFFD, one per bad byte.
      {"\x80", R"("\ufffd")", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string line, html;
    AppendJsonString(line, c.in);
    AppendHtmlSafeJsonString(html, c.in);
    EXPECT_EQ(line, c.line) << c.in;
    EXPECT_EQ(html, c.html) << c.in;
  }
}

// Plain digits are used up to 1e20 and down to 0.000001; 1e21 and 1e-7 switch to exponent form.
// JSON has no number for infinities or NaN, so these are written as quoted strings.
TEST(JsonFloatTest, ShortestForms) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {100, "100"},
      {-0.25, "-0.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.0 / 0.0, "\"+Inf\""},
      {-1.0 / 0.0, "\"-Inf\""},
  };
  for (const auto& [f, text] : cases) {
    std::string out;
    AppendJsonFloat(out, f);
    EXPECT_EQ(out, text) << f;
  }
  std::string nan;
  AppendJsonFloat(nan, 0.0 / 0.0);
  EXPECT_EQ(nan, "\"NaN\"");
}

TEST(JsonObjectTest, KeepsRawValuesAndDecodesTexts) {
  std::vector<JsonMember> m;
  std::string reason;
  ASSERT_TRUE(
      DecodeJsonObject(R"( {"s":"a\u00e9\ud83d\ude00\n","n":-1.5e3,"t":true,"z":null,"o":{"x":[1,{"y":2}]}} )"
                       "\n",
                       &m, &reason))
      << reason;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].key, "s");
  EXPECT_EQ(m[0].kind, JsonMember::Kind::kString);
  EXPECT_EQ(m[0].text, "a\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(m[1].kind, JsonMember::Kind::kNumber);
  EXPECT_EQ(m[1].text, "-1.5e3");
  EXPECT_EQ(m[2].text, "true");
  EXPECT_TRUE(m[3].IsNull());
  EXPECT_EQ(m[4].kind, JsonMember::Kind::kNested);
  EXPECT_EQ(m[4].text, R"({"x":[1,{"y":2}]})");
}

// Besides broken structure, the list holds a leading zero (01), text after the closing brace, a
// raw control byte inside a string and an unknown escape. Each refusal must also fill in a reason.
TEST(JsonObjectTest, RejectsWhatIsNotOneObject) {
  for (std::string_view bad :
       {"", "[]", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\":01}", "{\"a\":1} x", "{\"a\":\"\x01\"}",
        "{\"a\":tru}", "{\"a\":\"\\q\"}", "\"text\""}) {
    std::vector<JsonMember> m;
    std::string reason;
    EXPECT_FALSE(DecodeJsonObject(bad, &m, &reason)) << bad;
    EXPECT_FALSE(reason.empty()) << bad;
  }
}

TEST(JsonObjectTest, WrittenTextsReadBackForAnyBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string obj = "{\"k\":";
  AppendJsonString(obj, all);
  obj += "}";
  std::vector<JsonMember> m;
  std::string reason;
  ASSERT_TRUE(DecodeJsonObject(obj, &m, &reason)) << reason;
  // ASCII comes back as it was; every byte from 0x80 on was invalid alone and reads U+FFFD.
  EXPECT_EQ(m[0].text.substr(0, 128), all.substr(0, 128));
  // U+FFFD takes three bytes in UTF-8, so 128 + 128 * 3 = 512. In ascending order no byte from
  // 0x80 on completes a sequence: a lead byte such as C2 is followed by C3, which is not a
  // continuation byte.
  EXPECT_EQ(m[0].text.size(), 128u + 128u * 3u);
}

}  // namespace
}  // namespace mesh::log
