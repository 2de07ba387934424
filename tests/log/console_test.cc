// The console rendering of structured lines.
#include "mesh/log/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing.h"

namespace mesh::log {
namespace {

// Compares console output byte for byte with expected text, both plain and coloured. Render here
// wraps the static renderer, which turns one JSON line into one console line: time, level,
// message, then the error and the other fields sorted by key. Tests of Write and WriteEach add the
// sink and the reported results. Two tables, of readable and of unreadable texts, serve the
// single-line tests and are then mixed for the batch test, where the static renderer tells which
// result each line should have.
std::string Render(std::string_view json, bool no_color) {
  std::string line, reason;
  // EXPECT and not ASSERT, since ASSERT can only leave a function that returns void. After a
  // failure the comparison in the caller still runs on whatever was rendered.
  EXPECT_TRUE(ConsoleRenderer::Render(json, no_color, &line, &reason)) << reason;
  return line;
}

// The members are deliberately not in output order: trace_id comes before span_id here and after
// it when rendered. The closing line break is part of the input and counts in the length that
// Write reports.
constexpr std::string_view kLine =
    R"({"level":"info","name":"mesh","ref":"a.cc:7","trace_id":"T1","span_id":"0.1","timestamp":"2024-05-01 08:30:00.123","msg":"started"})"
    "\n";

TEST(ConsoleTest, LineWithoutColour) {
  EXPECT_EQ(Render(kLine, true),
            "2024-05-01 08:30:00.123 INFO started name=mesh ref=a.cc:7 span_id=0.1 trace_id=T1\n");
}

TEST(ConsoleTest, LineWithColour) {
  // Colour also shortens the level, INFO to INF. The key and its "=" share one colour, which is
  // reset before the value, so ordinary values stay uncoloured.
  EXPECT_EQ(
      Render(kLine, false),
      "2024-05-01 08:30:00.123 \x1b[32mINF\x1b[0m started \x1b[36mname=\x1b[0mmesh \x1b[36mref=\x1b[0ma.cc:7 "
      "\x1b[36mspan_id=\x1b[0m0.1 \x1b[36mtrace_id=\x1b[0mT1\n");
}

TEST(ConsoleTest, LevelsInBothSpellings) {
  struct Case {
    std::string_view level;
    std::string_view plain;
    std::string_view colour;
  };
  const Case cases[] = {
      {"trace", "TRACE", "\x1b[35mTRC\x1b[0m"},
      {"debug", "DEBUG", "\x1b[33mDBG\x1b[0m"},
      {"INFO", "INFO", "\x1b[32mINF\x1b[0m"},
      {"warn", "WARN", "\x1b[31mWRN\x1b[0m"},
      {"ERROR", "ERROR", "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m"},
      {"fatal", "FATAL", "\x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m"},
      {"panic", "PANIC", "\x1b[1m\x1b[31mPNC\x1b[0m\x1b[0m"},
      {"odd", "???", "\x1b[1modd\x1b[0m"},
  };
  for (const auto& c : cases) {
    // With nothing but time and level, the expected line also shows that no space is left after
    // the last part.
    std::string json = "{\"timestamp\":\"t\",\"level\":\"" + std::string(c.level) + "\"}";
    EXPECT_EQ(Render(json, true), "t " + std::string(c.plain) + "\n") << c.level;
    EXPECT_EQ(Render(json, false), "t " + std::string(c.colour) + "\n") << c.level;
  }
}

TEST(ConsoleTest, FieldsInKeyOrderErrorFirstWithQuoting) {
  // Numbers are copied as written, so 12.50 keeps its zero. Strings are quoted when they hold a
  // space, a quote, a backslash, a control character or a non-ASCII letter, as in "café"; "plain"
  // stays bare. Objects are copied without quotes.
  std::string json =
      R"({"timestamp":"t","level":"warn","zeta":"has space","b":"q\"uote","error":"bad thing","a":12.50,)"
      R"("c":true,"d":null,"e":{"x":[1]},"f":"back\\slash","g":"tab\there","h":"caf\u00e9","i":"plain","msg":"m"})";
  EXPECT_EQ(
      Render(json, true),
      "t WARN m error=\"bad thing\" a=12.50 b=\"q\\\"uote\" c=true d=null e={\"x\":[1]} f=\"back\\\\slash\" "
      "g=\"tab\\there\" h=\"café\" i=plain zeta=\"has space\"\n");
  // The error field differs from the others in colour too: its value is red.
  EXPECT_EQ(Render(R"({"timestamp":"t","level":"error","error":"x","k":"v"})", false),
            "t \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m \x1b[36merror=\x1b[0m\x1b[31mx\x1b[0m \x1b[36mk=\x1b[0mv\n");
}

TEST(ConsoleTest, MissingTimeLevelAndMessage) {
  // What a redirected std::clog line looks like: only a message, with its own line break.
  EXPECT_EQ(Render("{\"msg\":\"from clog\\n\"}", true), "<nil> ??? from clog\n\n");
  EXPECT_EQ(Render("{\"msg\":\"x\"}", false), "<nil> \x1b[1m???\x1b[0m x\n");
  // An empty message leaves no part; a line of fields only still has its space.
  EXPECT_EQ(Render(R"({"timestamp":"t","level":"info","msg":"","k":"v"})", true), "t INFO k=v\n");
}

TEST(ConsoleTest, NumericTimeIsUnixSeconds) {
  // Whole seconds are shown in local time, so the zone must be fixed first. 1714552200 is 08:30
  // UTC and appears as 16:30, eight hours ahead.
  testing::UseFixedZone();
  EXPECT_EQ(Render(R"({"timestamp":1714552200,"level":"info"})", true), "2024-05-01 16:30:00.000 INFO\n");
  // A fraction is not converted: 1.5 stays 1.5 and does not become a moment in 1970.
  EXPECT_EQ(Render(R"({"timestamp":1.5,"level":"info"})", true), "1.5 INFO\n");
  EXPECT_EQ(Render(R"({"timestamp":true,"level":7})", true), "true 7\n");
  // Seconds beyond the clock's range are shown as written, not wrapped into some other time.
  EXPECT_EQ(Render(R"({"timestamp":999999999999999999,"level":"info"})", true), "999999999999999999 INFO\n");
  // The lower end of the range, more than three thousand years before 1970.
  EXPECT_EQ(Render(R"({"timestamp":-99999999999,"level":"info"})", true), "-99999999999 INFO\n");
}

TEST(ConsoleTest, WriterReportsInputLengthAndDecodeFailures) {
  auto out = std::make_shared<testing::CaptureSink>();
  ConsoleRenderer r(out, true);
  Written w = r.Write(kLine);
  EXPECT_FALSE(w.err);
  // The count is that of the JSON taken in, not of the shorter text sent to the sink, so a caller
  // comparing it with what it passed sees a complete write.
  EXPECT_EQ(w.n, static_cast<int64_t>(kLine.size()));
  Written bad = r.Write("not json");
  EXPECT_TRUE(bad.err);
  EXPECT_NE(bad.err.Text().find("cannot decode event: "), std::string::npos);
  // Still only the first line: the text that failed to decode left nothing in the sink.
  EXPECT_EQ(out->Text(),
            "2024-05-01 08:30:00.123 INFO started name=mesh ref=a.cc:7 span_id=0.1 trace_id=T1\n");
}

// Lines of every shape the console renders, each with the line that the renderer wrote when it
// decoded each line into members first: escapes, unicode (valid, invalid, surrogates), empty
// and repeated keys, nested values written with spaces, levels of other kinds and spellings.
struct Rendered {
  // The input may lack a final line break or have blanks around the object; the rendered line ends
  // in one line break of its own either way.
  std::string_view json;
  std::string_view plain;
  std::string_view colour;
};
// Of a repeated key the last value counts: b is 3, and a final null msg leaves no message. A
// missing time is "<nil>", but an empty one leaves no part at all. A lone surrogate becomes one
// replacement character, and so does each byte of a cut-off sequence, thus two for E2 82. The
// message is written unquoted, even with control characters. Levels that are not strings are put
// in capitals, keys inside an object included. Literals are split after a hex escape because it
// would otherwise swallow a following letter such as b.
const Rendered kRendered[] = {
    {R"({"level":"INFO","name":"mesh","ref":"filter.cc:145","trace_id":"","span_id":"","timestamp":"2026-12-17 19:48:38.764","msg":",,1797536918723,1797536918760,41,4,1,P,,,QV0000000000000,JG0000000000000000,,192.0.2.2,,vm,,version.builtin.mesh.0001000106000000000012700000000107304.lx0000000000000.mesh.internal,E0000000000"})"
     "\n",
     "2026-12-17 19:48:38.764 INFO "
     ",,1797536918723,1797536918760,41,4,1,P,,,QV0000000000000,JG0000000000000000,,192.0.2.2,,vm,,version."
     "builtin.mesh.0001000106000000000012700000000107304.lx0000000000000.mesh.internal,E0000000000 name=mesh "
     "ref=filter.cc:145 span_id= trace_id=\n",
     "2026-12-17 19:48:38.764 \x1b[32mINF\x1b[0m "
     ",,1797536918723,1797536918760,41,4,1,P,,,QV0000000000000,JG0000000000000000,,192.0.2.2,,vm,,version."
     "builtin.mesh.0001000106000000000012700000000107304.lx0000000000000.mesh.internal,E0000000000 "
     "\x1b[36mname=\x1b[0mmesh \x1b[36mref=\x1b[0mfilter.cc:145 \x1b[36mspan_id=\x1b[0m "
     "\x1b[36mtrace_id=\x1b[0m\n"},
    {R"({"level":"ERROR","name":"mesh","ref":"a.cc:1","trace_id":"T","span_id":"0.1","error":"it broke","timestamp":"t","msg":"failed"})",
     "t ERROR failed error=\"it broke\" name=mesh ref=a.cc:1 span_id=0.1 trace_id=T\n",
     "t \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m failed \x1b[36merror=\x1b[0m\x1b[31m\"it broke\"\x1b[0m "
     "\x1b[36mname=\x1b[0mmesh \x1b[36mref=\x1b[0ma.cc:1 \x1b[36mspan_id=\x1b[0m0.1 "
     "\x1b[36mtrace_id=\x1b[0mT\n"},
    {R"({"timestamp":"t","level":"info","msg":"a\"b\\c\/d\b\f\n\r\t","k":"x\u0001y","q":"a b","s":"\\"})",
     "t INFO a\"b\\c/d\b\f\n\r\t k=\"x\\x01y\" q=\"a b\" s=\"\\\\\"\n",
     "t \x1b[32mINF\x1b[0m a\"b\\c/d\b\f\n\r\t \x1b[36mk=\x1b[0m\"x\\x01y\" \x1b[36mq=\x1b[0m\"a b\" "
     "\x1b[36ms=\x1b[0m\"\\\\\"\n"},
    {R"({"level":"warn","msg":"caf\u00e9 \ud83d\ude00","u":"é","v":"\ud800x","w":"\udc00","x":"\ud83dz"})",
     "<nil> WARN caf\xc3"
     "\xa9"
     " \xf0"
     "\x9f"
     "\x98"
     "\x80"
     " u=\"\xc3"
     "\xa9"
     "\" v=\"\xef"
     "\xbf"
     "\xbd"
     "x\" w=\"\xef"
     "\xbf"
     "\xbd"
     "\" x=\"\xef"
     "\xbf"
     "\xbd"
     "z\"\n",
     "<nil> \x1b[31mWRN\x1b[0m caf\xc3"
     "\xa9"
     " \xf0"
     "\x9f"
     "\x98"
     "\x80"
     " \x1b[36mu=\x1b[0m\"\xc3"
     "\xa9"
     "\" \x1b[36mv=\x1b[0m\"\xef"
     "\xbf"
     "\xbd"
     "x\" \x1b[36mw=\x1b[0m\"\xef"
     "\xbf"
     "\xbd"
     "\" \x1b[36mx=\x1b[0m\"\xef"
     "\xbf"
     "\xbd"
     "z\"\n"},
    {"{\"level\":\"info\",\"msg\":\"a\xff"
     "b\",\"k\":\"c\xc3(d\",\"e\":\"\xe2\x82\"}",
     "<nil> INFO a\xef"
     "\xbf"
     "\xbd"
     "b e=\"\xef"
     "\xbf"
     "\xbd"
     "\xef"
     "\xbf"
     "\xbd"
     "\" k=\"c\xef"
     "\xbf"
     "\xbd"
     "(d\"\n",
     "<nil> \x1b[32mINF\x1b[0m a\xef"
     "\xbf"
     "\xbd"
     "b \x1b[36me=\x1b[0m\"\xef"
     "\xbf"
     "\xbd"
     "\xef"
     "\xbf"
     "\xbd"
     "\" \x1b[36mk=\x1b[0m\"c\xef"
     "\xbf"
     "\xbd"
     "(d\"\n"},
    {R"({"":"","timestamp":"","level":"","msg":""})", "??? =\n", "\x1b[1m\x1b[0m \x1b[36m=\x1b[0m\n"},
    {R"({"b":1,"a":2,"b":3,"error":null,"level":"INFO","level":"debug","msg":5,"msg":null})",
     "<nil> DEBUG error=null a=2 b=3\n",
     "<nil> \x1b[33mDBG\x1b[0m \x1b[36merror=\x1b[0m\x1b[31mnull\x1b[0m \x1b[36ma=\x1b[0m2 "
     "\x1b[36mb=\x1b[0m3\n"},
    {R"({ "o" : { "k" : [ 1 , "x\"y" ] } , "arr":[],"t":true,"f":false,"n":-0.5e-3, "z" : null })",
     "<nil> ??? arr=[] f=false n=-0.5e-3 o={ \"k\" : [ 1 , \"x\\\"y\" ] } t=true z=null\n",
     "<nil> \x1b[1m???\x1b[0m \x1b[36marr=\x1b[0m[] \x1b[36mf=\x1b[0mfalse \x1b[36mn=\x1b[0m-0.5e-3 "
     "\x1b[36mo=\x1b[0m{ \"k\" : [ 1 , \"x\\\"y\" ] } \x1b[36mt=\x1b[0mtrue \x1b[36mz=\x1b[0mnull\n"},
    {R"({"level":3})", "<nil> 3\n", "<nil> 3\n"},
    {R"({"level":true,"timestamp":null})", "<nil> TRUE\n", "<nil> TRUE\n"},
    {R"({"level":{"a":"b"},"timestamp":1.5})", "1.5 {\"A\":\"B\"}\n", "1.5 {\"A\":\"B\"}\n"},
    {R"({"k\u0041":"v","timestamp":"t","error":"e r"})", "t ??? error=\"e r\" kA=v\n",
     "t \x1b[1m???\x1b[0m \x1b[36merror=\x1b[0m\x1b[31m\"e r\"\x1b[0m \x1b[36mkA=\x1b[0mv\n"},
    {R"({"level":"Info","msg":"m"})", "<nil> ??? m\n", "<nil> \x1b[1mInfo\x1b[0m m\n"},
    {"  {\"msg\":\"m\"}  \n", "<nil> ??? m\n", "<nil> \x1b[1m???\x1b[0m m\n"},
    {R"({})", "<nil> ???\n", "<nil> \x1b[1m???\x1b[0m\n"},
    {R"({"level":"fatal","error":{"code":1},"aa":"","a":"-"})", "<nil> FATAL error={\"code\":1} a=- aa=\n",
     "<nil> \x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m \x1b[36merror=\x1b[0m\x1b[31m{\"code\":1}\x1b[0m "
     "\x1b[36ma=\x1b[0m- \x1b[36maa=\x1b[0m\n"},
};

// Texts that are not one JSON object, each with the reason the reader gives.
const std::pair<std::string_view, std::string_view> kUnreadable[] = {
    {R"({"a":1,})", "expected a member name at offset 7"},
    {"{\"a\":\"\x01\"}", "control character in a string at offset 6"},
    {R"([1])", "expected '{' at offset 0"},
    {R"({"a":1} x)", "data after the object at offset 8"},
    {R"({"a":"b)", "unterminated string at offset 7"},
    {R"({"a":"b\)", "unterminated string at offset 8"},
    {R"({"a":"\u12G4"})", "bad \\u escape at offset 11"},
    {R"({"a":"\q"})", "bad escape at offset 8"},
    {R"({"a":tru})", "bad literal at offset 5"},
    {R"({"a":01})", "expected ',' or '}' at offset 6"},
    {R"({"a":1.})", "bad number at offset 7"},
    {R"({"a")", "expected ':' at offset 4"},
    {R"({a:1})", "expected a member name at offset 1"},
};

TEST(ConsoleTest, RendersEveryShapeOfLine) {
  for (const Rendered& r : kRendered) {
    // Both forms come from the same input, so a difference in parsing between the plain and the
    // coloured path would show as well.
    EXPECT_EQ(Render(r.json, true), r.plain) << r.json;
    EXPECT_EQ(Render(r.json, false), r.colour) << r.json;
  }
}

TEST(ConsoleTest, UnreadableTextsGiveTheReadersReason) {
  auto out = std::make_shared<testing::CaptureSink>();
  ConsoleRenderer renderer(out, true);
  // Offsets count bytes from zero and point to where reading stopped. In {"a":1,} the closing
  // brace is byte 7, where a member name was due. In {"a":01} the number ends after the 0, so the
  // complaint is about the 1 at byte 6, not about a bad number.
  for (const auto& [json, reason] : kUnreadable) {
    std::string line, why;
    EXPECT_FALSE(ConsoleRenderer::Render(json, true, &line, &why)) << json;
    EXPECT_EQ(why, reason) << json;
    // The same text through the writer, which puts its own prefix before the reason and reports
    // zero bytes taken.
    Written w = renderer.Write(json);
    EXPECT_EQ(w.n, 0);
    EXPECT_EQ(w.err.Text(), "cannot decode event: " + std::string(reason)) << json;
  }
  // Checked once after the whole loop: none of the failed writes may have put even part of a line
  // in the sink.
  EXPECT_EQ(out->Text(), "");
}

TEST(ConsoleTest, BatchRendersEachLineAsItsOwnWriteDoes) {
  // Readable and unreadable lines mixed, twice in opposite orders: what one line leaves behind
  // (its fields, its decoded texts) must not reach the next.
  std::vector<std::string_view> lines;
  // Gathers only the lines of readable texts; an unreadable one is expected to leave no trace in
  // the output, not even an empty line.
  std::string expected;
  for (size_t i = 0; i < std::size(kRendered); ++i) {
    lines.push_back(kRendered[i].json);
    expected += kRendered[i].plain;
    // Pairs the tables by index, so each unreadable text follows a readable one. Should
    // kUnreadable grow longer than kRendered, its surplus entries would not enter the batch.
    if (i < std::size(kUnreadable)) lines.push_back(kUnreadable[i].first);
  }
  // In this order a failed line comes directly before the readable one it followed above, so
  // leftovers of a failure would show up in the next good line.
  std::vector<std::string_view> reversed(lines.rbegin(), lines.rend());
  std::string expected_reversed;
  // The index is unsigned, so it is tested before being lowered: the body sees the last index down
  // to 0, and the loop ends without a comparison against a negative number.
  for (size_t i = std::size(kRendered); i-- > 0;) expected_reversed += kRendered[i].plain;
  for (const auto& [batch, text] : {std::pair{lines, expected}, std::pair{reversed, expected_reversed}}) {
    auto out = std::make_shared<testing::CaptureSink>();
    ConsoleRenderer renderer(out, true);
    // One slot for each line, made before the call; results are matched to lines by position,
    // failures included.
    std::vector<Written> results(batch.size());
    renderer.WriteEach(batch, results);
    EXPECT_EQ(out->Text(), text);
    for (size_t i = 0; i < batch.size(); ++i) {
      std::string line, why;
      // A separate call with empty strings gives the reference for this line alone, so the batch
      // result is held against one that no neighbouring line could have influenced.
      if (ConsoleRenderer::Render(batch[i], true, &line, &why)) {
        EXPECT_FALSE(results[i].err) << batch[i];
        EXPECT_EQ(results[i].n, static_cast<int64_t>(batch[i].size())) << batch[i];
      } else {
        EXPECT_EQ(results[i].err.Text(), "cannot decode event: " + why) << batch[i];
      }
    }
  }
}

// Names cover -1 to 5 and 7, while 6 gives an empty text. Numbers outside that range come back in
// decimal, negative ones with their sign.
TEST(FormatZLevelTest, Table) {
  const std::pair<int, std::string_view> cases[] = {{-1, "TRACE"},   {0, "DEBUG"}, {1, "INFO"},  {2, "WARN"},
                                                    {3, "ERROR"},    {4, "FATAL"}, {5, "PANIC"}, {6, ""},
                                                    {7, "DISABLED"}, {42, "42"},   {-9, "-9"}};
  for (const auto& [level, text] : cases) EXPECT_EQ(FormatZLevel(level), text) << level;
}

}  // namespace
}  // namespace mesh::log
