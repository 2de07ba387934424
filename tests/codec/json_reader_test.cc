// The JSON engine's two readers side by side: every text read through the Jsonizer (simdjson's
// index for texts of this size) leaves the same target and the same error as the streaming reader
// alone, for well-formed texts and for every kind of broken one.
#include "mesh/codec/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "mesh/codec/jsonizer.h"
#include "records.h"

namespace mesh::codec {
namespace {

using namespace testing;  // NOLINT

// The JSON of v, or the writer's error (a value read from deep nesting may be too deep to write).
template <class T>
std::string WrittenBack(const T& v) {
  auto [text, err] = Jsonizer::Marshal(Any::Of(v));
  return err ? "write: " + err.Text() : text;
}

// What one read gives: the error's text and the target written back as JSON.
template <class T>
std::pair<std::string, std::string> ReadBoth(std::string_view text, const T& start, bool streamed,
                                             ReadOptions options = {}) {
  T target = start;
  cause::Error err = streamed ? internal::UnmarshalStreamed(text, macro::TypeOf<T>(), &target, options)
                              : Jsonizer::UnmarshalValue(text, macro::TypeOf<T>(), &target, options);
  return {err ? err.Text() : "", WrittenBack(target)};
}

Bag StartBag() {
  Bag b;
  b.Names = {"old"};
  b.Counts = {{"keep", 1}};
  b.Owner = std::make_shared<Principal>(Principal{"n0", "i0"});
  b.Wait.Nanos = 5000000;
  b.Ratio = 0.5;
  return b;
}

// Texts where a reader could part from the other: numbers at the edges of 64 bits and of the
// doubles, escapes and surrogates, UTF-8 that is not, the byte-order mark, duplicate keys, values
// of the wrong kind, a type's own reader, and each kind of syntax error, at the top and nested.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "{}",
        "[]",
        " \t\r\n{\"names\":[\"a\"]} \t\r\n",
        "\xEF\xBB\xBF{\"flag\":true}",
        "\xEF\xBB\xBF",
        "\xEF\xBB{}",
        "\xEF{}",
        R"({"nums":[0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,-9223372036854775809]})",
        R"({"nums":[18446744073709551615,18446744073709551616,1.0,1e2,-0.0]})",
        R"({"content":[1e-400,5e-324,1.5E+3,-0.0,0e0,123456789012345678901234567890,1E308,-2.5e-3]})",
        R"({"content":[1e400]})",
        R"({"ratio":1e400,"flag":true})",
        R"({"ratio":-1e309})",
        R"({"ratio":123456789012345678901234567890})",
        "12",
        "-0",
        " 7 ",
        "1e400",
        "\"s\"",
        "true",
        "null",
        R"({"names":["\u00e9\ud83d\ude00","\u0000x","a\/b\"\\\b\f\n\r\t"]})",
        R"({"names":["\ud800"]})",
        R"({"names":["\udc00"]})",
        R"({"names":["\ud800\u0041"]})",
        R"({"names":["\ud800x"]})",
        R"({"names":["\u12"]})",
        R"({"names":["\x"]})",
        "{\"names\":[\"ok\"],\"flag\":true,\"data\":\"\xff\"}",
        "{\"names\":[\"\xed\xa0\x80\"]}",
        "{\"names\":[\"\xc0\xaf\"]}",
        "{\"names\":[\"\xf4\x90\x80\x80\"]}",
        "{\"names\":[\"\xe2\x82\"]}",
        "{\"names\":[\"caf\xc3\xa9\x7f\"]}",
        "{\"names\":[\"a\x01"
        "b\"]}",
        "{\"names\":[\"a\tb\"]}",
        std::string("{\"names\":[\"a\0b\"]}", 17),
        std::string("{\"flag\":true}\0", 14),
        std::string("{\"flag\":true}\0x", 15),
        std::string("{\"flag\":tr\0ue}", 15),
        std::string("[1,\0]", 5),
        "{\"flag\":true}\xff",
        R"({"NAMES":["x"],"names":["y"],"Names":["z"]})",
        R"({"flag":true,"flag":false,"FLAG":true})",
        R"({"na\u006des":["escaped key"],"n\u0041mes":["folded"]})",
        R"({"counts":{"a":1,"a":2,"b":-3}})",
        R"({"counts":{"a":1.5,"b":"x","c":true,"d":null,"e":[1]}})",
        R"({"flag":"yes","names":["a"],"nums":[1.5, 2],"ratio":true})",
        R"({"wait":"15"})",
        R"({"wait":null})",
        R"({"wait":[1, {"a" :2, "b":[true,null,"x\"y"]}, -0, 1.50e+3]})",
        R"({"wait":42,"names":["after"]})",
        R"({"content":{"a":[1,"s",true,null],"b":2.5,"c":{"d":{}}}})",
        R"({"owner":{"node_id":"n"},"owners":[null,{"inst_id":"i"}]})",
        R"({"owner":null,"maybe":[],"data":null,"names":null})",
        R"({"data":"aGk="})",
        R"({"data":"!!"})",
        R"({"data":[1,2,300]})",
        R"({"unknown":{"a":[1,{"b":null}],"c":"\u0041"},"flag":true})",
        "",
        " ",
        "{",
        "[",
        "{\"names\":[\"a\"]",
        "{\"names\":[\"a",
        "{\"names\":[\"a\\",
        "[1,]",
        R"({"flag":true,})",
        R"({"flag" true})",
        R"({"flag":true "ratio":1})",
        "[1 2]",
        "{1:2}",
        "{\"flag\"}",
        "01",
        "[01]",
        "1.",
        "[1.]",
        ".5",
        "+1",
        "-",
        "[-]",
        "1e",
        "[1e+]",
        "tru",
        "[nul]",
        "truex",
        "[truex]",
        "[true false]",
        "{\"flag\":true}x",
        "{\"flag\":true}{}",
        "{\"flag\":true}]",
        "[nan]",
        "[Infinity]",
        "{'flag':true}",
        "/* c */ {}",
        "{\"names\":[\"a\"],}",
        "]",
        "}",
        ":",
        ",",
        "{\"flag\":true}}",
        "{\"names\":[\"a\"]]}",
        "{\"owner\":{\"node_id\":\"n\"},\"flag\":tru}",
    };
    std::string deep_ok(150, '[');
    deep_ok += std::string(150, ']');
    t.push_back(deep_ok);
    t.push_back(std::string(250, '['));
    t.push_back("{\"unknown\":" + std::string(300, '['));
    t.push_back("{\"flag\":true,\"unknown\":" + std::string(300, '[') + std::string(300, ']') + "}");
    t.push_back("{\"names\":[\"" + std::string(5000, 'x') + "\\n\"],\"flag\":true}");
    return t;
  }();
  return texts;
}

template <class T>
void ExpectSame(const T& start, ReadOptions options = {}) {
  for (const std::string& text : Texts()) {
    auto fast = ReadBoth(text, start, false, options);
    auto streamed = ReadBoth(text, start, true, options);
    EXPECT_EQ(fast.first, streamed.first) << "error of " << cause::Quote(text.substr(0, 80));
    EXPECT_EQ(fast.second, streamed.second) << "target of " << cause::Quote(text.substr(0, 80));
  }
}

TEST(JsonReaderTest, RecordsMatchTheStreamingReader) {
  ExpectSame(StartBag());
  ExpectSame(StartBag(), ReadOptions{.use_number = true, .disallow_unknown_fields = true});
  Location l;
  l.Host = "keep";
  ExpectSame(l);
}

TEST(JsonReaderTest, AnyValuesAndScalarsMatchTheStreamingReader) {
  ExpectSame(Any());
  ExpectSame(Any(), ReadOptions{.use_number = true});
  ExpectSame(std::map<int64_t, std::string>{{7, "seven"}});
  ExpectSame(std::vector<int32_t>{9});
  ExpectSame(std::array<uint8_t, 2>{1, 2});
  ExpectSame(double{0.25});
  ExpectSame(uint64_t{3});
  ExpectSame(std::string("old"));
}

// A few of the cases above with what they give, so that the table cannot agree on a wrong answer.
TEST(JsonReaderTest, EdgeCasesGiveWhatTheFormatSays) {
  Any any;
  ASSERT_FALSE(Jsonizer::Unmarshal(R"([-0,18446744073709551616,1e-400])", Any::Ref(&any)).err);
  EXPECT_EQ(WrittenBack(any), "[0,18446744073709552000,0]");
  Bag b;
  ASSERT_FALSE(Jsonizer::Unmarshal("\xEF\xBB\xBF{\"flag\":true}", b));
  EXPECT_TRUE(b.Flag);
  EXPECT_EQ(Jsonizer::Unmarshal("1e400", b.Ratio).Text(), "unexpected end of JSON input");
  EXPECT_EQ(Jsonizer::Unmarshal(R"({"ratio":1e400,"flag":false})", b).Text(),
            R"(invalid JSON at offset 13 near "0,\"flag\":false}")");
  EXPECT_EQ(Jsonizer::Unmarshal(R"({"names":["\ud800"]})", b).Text(),
            R"(invalid JSON at offset 17 near "\"]}")");
  // A text broken after good values keeps them in its target, as the streaming reader leaves them.
  b = Bag();
  EXPECT_EQ(Jsonizer::Unmarshal("{\"names\":[\"ok\"],\"flag\":true,\"data\":\"\xff\"}", b).Text(),
            R"(invalid JSON at offset 36 near "\xff\"}")");
  EXPECT_EQ(b.Names, std::vector<std::string>{"ok"});
  EXPECT_TRUE(b.Flag);
  // A NUL byte ends the text, as nlohmann-json's parser has it.
  EXPECT_FALSE(Jsonizer::Unmarshal(std::string("{\"flag\":false}\0x", 16), b));
  EXPECT_FALSE(b.Flag);
  uint64_t big = 0;
  ASSERT_FALSE(Jsonizer::Unmarshal("18446744073709551615", big));
  EXPECT_EQ(big, 18446744073709551615u);
}

// A type whose JSON reader reads JSON itself: a read begun inside another.
struct Wrapped {
  static constexpr std::string_view kTypeName = "test.Wrapped";
  Principal Inner;
  static constexpr auto kValue = &Wrapped::Inner;
  std::string MarshalJSON() const { return Jsonizer::Marshal(Any::Of(Inner)).value; }
  cause::Error UnmarshalJSON(std::string_view raw) { return Jsonizer::Unmarshal(raw, Inner); }
};
struct TwoWrapped {
  static constexpr std::string_view kTypeName = "test.TwoWrapped";
  Wrapped A;
  Wrapped B;
  std::string Tail;
  static constexpr auto kFields =
      std::make_tuple(Field<&TwoWrapped::A>("A", "a", 1), Field<&TwoWrapped::B>("B", "b", 2),
                      Field<&TwoWrapped::Tail>("Tail", "tail", 3));
};

// The values a type's own reader reads, and those after it, are the text's: the reading inside
// does not disturb the one around it.
TEST(JsonReaderTest, AReadInsideAnotherLeavesItWhole) {
  const std::string text =
      R"({"a":{"node_id":"first node","inst_id":"i1"},"b":{"node_id":"n2","inst_id":"second institution"},)"
      R"("tail":"the rest of the outer text"})";
  TwoWrapped v;
  ASSERT_FALSE(Jsonizer::Unmarshal(text, v));
  EXPECT_EQ(v.A.Inner.NodeId, "first node");
  EXPECT_EQ(v.A.Inner.InstId, "i1");
  EXPECT_EQ(v.B.Inner.NodeId, "n2");
  EXPECT_EQ(v.B.Inner.InstId, "second institution");
  EXPECT_EQ(v.Tail, "the rest of the outer text");
}

}  // namespace
}  // namespace mesh::codec
