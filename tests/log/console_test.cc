// The console rendering of structured lines.
#include "mesh/log/console.h"

#include <gtest/gtest.h>

#include "testing.h"

namespace mesh::log {
namespace {

std::string Render(std::string_view json, bool no_color) {
  std::string line, reason;
  EXPECT_TRUE(ConsoleRenderer::Render(json, no_color, &line, &reason)) << reason;
  return line;
}

constexpr std::string_view kLine =
    R"({"level":"info","name":"mesh","ref":"a.cc:7","trace_id":"T1","span_id":"0.1","timestamp":"2024-05-01 08:30:00.123","msg":"started"})"
    "\n";

TEST(ConsoleTest, LineWithoutColour) {
  EXPECT_EQ(Render(kLine, true),
            "2024-05-01 08:30:00.123 INFO started name=mesh ref=a.cc:7 span_id=0.1 trace_id=T1\n");
}

TEST(ConsoleTest, LineWithColour) {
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
    std::string json = "{\"timestamp\":\"t\",\"level\":\"" + std::string(c.level) + "\"}";
    EXPECT_EQ(Render(json, true), "t " + std::string(c.plain) + "\n") << c.level;
    EXPECT_EQ(Render(json, false), "t " + std::string(c.colour) + "\n") << c.level;
  }
}

TEST(ConsoleTest, FieldsInKeyOrderErrorFirstWithQuoting) {
  std::string json =
      R"({"timestamp":"t","level":"warn","zeta":"has space","b":"q\"uote","error":"bad thing","a":12.50,)"
      R"("c":true,"d":null,"e":{"x":[1]},"f":"back\\slash","g":"tab\there","h":"caf\u00e9","i":"plain","msg":"m"})";
  EXPECT_EQ(
      Render(json, true),
      "t WARN m error=\"bad thing\" a=12.50 b=\"q\\\"uote\" c=true d=null e={\"x\":[1]} f=\"back\\\\slash\" "
      "g=\"tab\\there\" h=\"café\" i=plain zeta=\"has space\"\n");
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
  testing::UseFixedZone();
  EXPECT_EQ(Render(R"({"timestamp":1714552200,"level":"info"})", true), "2024-05-01 16:30:00.000 INFO\n");
  EXPECT_EQ(Render(R"({"timestamp":1.5,"level":"info"})", true), "1.5 INFO\n");
  EXPECT_EQ(Render(R"({"timestamp":true,"level":7})", true), "true 7\n");
  // Seconds beyond the clock's range are shown as written, not wrapped into some other time.
  EXPECT_EQ(Render(R"({"timestamp":999999999999999999,"level":"info"})", true), "999999999999999999 INFO\n");
  EXPECT_EQ(Render(R"({"timestamp":-99999999999,"level":"info"})", true), "-99999999999 INFO\n");
}

TEST(ConsoleTest, WriterReportsInputLengthAndDecodeFailures) {
  auto out = std::make_shared<testing::CaptureSink>();
  ConsoleRenderer r(out, true);
  Written w = r.Write(kLine);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, static_cast<int64_t>(kLine.size()));
  Written bad = r.Write("not json");
  EXPECT_TRUE(bad.err);
  EXPECT_NE(bad.err.Text().find("cannot decode event: "), std::string::npos);
  EXPECT_EQ(out->Text(),
            "2024-05-01 08:30:00.123 INFO started name=mesh ref=a.cc:7 span_id=0.1 trace_id=T1\n");
}

TEST(FormatZLevelTest, Table) {
  const std::pair<int, std::string_view> cases[] = {{-1, "TRACE"},   {0, "DEBUG"}, {1, "INFO"},  {2, "WARN"},
                                                    {3, "ERROR"},    {4, "FATAL"}, {5, "PANIC"}, {6, ""},
                                                    {7, "DISABLED"}, {42, "42"},   {-9, "-9"}};
  for (const auto& [level, text] : cases) EXPECT_EQ(FormatZLevel(level), text) << level;
}

}  // namespace
}  // namespace mesh::log
