// The structured logger: its start, its line forms, its levels and its writers.
#include "mesh/log/zero.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "mesh/log/json.h"
#include "mesh/macro/env.h"
#include "mesh/macro/plain_context.h"
#include "testing.h"

namespace mesh::log {
namespace {

using testing::Ids;
using testing::ReadFile;

// Runs ZeroLogger against captured streams, a temporary directory and a clock moved by hand, then
// compares what reached the console with what reached the log file. A test first sets the
// environment and the fixture's settings, then calls Make, which copies those settings into the
// logger's ZeroEnv. The logger starts with its first line: it tries the file candidates in turn
// (MESH_LOG, the system directory, the home directory), announces its choice on the plain logger
// and registers a shutdown hook. Exits and hooks are recorded in the fixture, so a test can go on
// after a fatal line; the case without a usable candidate runs in a child process instead.
constexpr macro::Modes kJsonPlain = macro::JsonLogFormat | macro::NoStdColor;
constexpr macro::Modes kConsolePlain = macro::NoStdColor;
// Colour has no bit of its own here: it is what a mode without NoStdColor gives.
constexpr macro::Modes kConsoleColour = macro::Isolate;

class ZeroLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseFixedZone();
    // The environment belongs to the whole process, so a value set by an earlier test or inherited
    // from the shell would otherwise choose the file or the name in this one.
    for (const char* key : {"MESH_LOG", "MESH-LOG", "MESH.LOG", "mesh_log", "mesh-log", "mesh.log",
                            "MESH_NAME", "MESH-NAME", "MESH.NAME", "mesh_name", "mesh-name", "mesh.name"}) {
      unsetenv(key);
    }
    // A dangling link: examining a path under it finds nothing, and creating it fails even for
    // root.
    ASSERT_EQ(symlink("/nonexistent-mesh-log-target", (dir_ / "blocker").c_str()), 0);
  }

  // A logger over captured streams whose fixed candidates lie in the test's directory.
  std::unique_ptr<ZeroLogger> Make(macro::Modes mode, std::string system_dir = "", std::string home = "") {
    // The mode is set through a call that does not involve the logger, so it is set afresh here
    // and does not carry over from the previous test.
    macro::SetMode(mode);
    ZeroEnv env;
    env.out = out_;
    env.err = err_;
    env.clock = clock_.AsClock();
    // The plain logger writes to the same captured stream as the console lines, which is why Lines
    // has to filter its output.
    env.nop = &nop_;
    // By default both fixed candidates lie under the dangling link and fail. A test that names
    // neither directory therefore depends on MESH_LOG, and cannot write to the machine's real log
    // directories by accident.
    env.system_log_dir = system_dir.empty() ? dir_ / "blocker/qo" : system_dir;
    // home is captured by value because the logger calls this after Make has returned, when the
    // parameter no longer exists.
    env.home = [home, this] { return home.empty() ? dir_ / "blocker/home" : home; };
    env.add_shutdown_hook = [this](ShutdownCallback cb) { hooks_.push_back(std::move(cb)); };
    // Recording the status instead of exiting lets Fatal0 return, so the test can look at what was
    // written.
    env.exit = [this](int status) { exits_.push_back(status); };
    env.text_limit = text_limit_;
    env.repeat = repeat_;
    env.repeat_lines = repeat_lines_;
    return std::make_unique<ZeroLogger>(std::move(env));
  }
  void SetLog(const std::string& url) { setenv("MESH_LOG", url.c_str(), 1); }

  // The standard output without the plain start-up lines.
  std::string Lines() {
    // Walks the text line by line and drops those that start with the plain logger's prefix:
    // "[mesh] a\nb\n" gives "b\n". A last line without a newline runs to the end of the text and
    // is kept if it lacks the prefix.
    std::string all = out_->Text(), rest;
    size_t i = 0;
    while (i < all.size()) {
      size_t nl = all.find('\n', i);
      size_t end = nl == std::string::npos ? all.size() : nl + 1;
      if (all.compare(i, 7, "[mesh] ") != 0) rest += all.substr(i, end - i);
      i = end;
    }
    return rest;
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::CaptureSink> out_ = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<testing::CaptureSink> err_ = std::make_shared<testing::CaptureSink>();
  testing::ManualClock clock_;
  // Declared after out_ and clock_ because its initializer uses both; members are initialized in
  // the order of their declaration. Make hands out its address, so a logger must not outlive the
  // fixture.
  StdLogger nop_{Level::kInfo, out_, clock_.AsClock()};
  std::vector<ShutdownCallback> hooks_;
  std::vector<int> exits_;
  // Make copies this and the two settings below, so a change after Make has no effect on that
  // logger.
  int64_t text_limit_ = 0;
  std::chrono::milliseconds repeat_{0};
  int64_t repeat_lines_ = 1;
};

// One line takes two forms. The JSON in the file keeps the pairs in the order of the call, between
// the ids and the timestamp, while the console puts the message first and sorts the fields by key.
// The directory x does not exist beforehand, so the start has to create it.
TEST_F(ZeroLoggerTest, JsonModeWritesConsoleToStdoutAndJsonToTheFile) {
  SetLog("file://" + dir_ / "x/app.log");
  auto z = Make(kJsonPlain);
  auto ids = std::make_shared<Ids>();
  // The position and the call share one line.
  // clang-format off
  auto here = cause::Where::current(); z->Info(ids, "started %d", 1, KV("k", "v"), KV("n", 2.5));
  // clang-format on
  const std::string ref = cause::Position(here);
  // The clock stands at 08:30:00.123 UTC and the zone is UTC+8, hence 16:30:00.123.
  EXPECT_EQ(
      ReadFile(dir_ / "x/app.log"),
      R"({"level":"INFO","name":"mesh","ref":")" + ref +
          R"(","trace_id":"T1","span_id":"0.1","k":"v","n":2.5,"timestamp":"2024-05-01 16:30:00.123","msg":"started 1"})"
          "\n");
  EXPECT_EQ(Lines(), "2024-05-01 16:30:00.123 INFO started 1 k=v n=2.5 name=mesh ref=" + ref +
                         " span_id=0.1 trace_id=T1\n");
  // The chosen file is announced on the plain logger first.
  std::regex announce("^\\[mesh\\] 2024-05-01 16:30:00 \\[info\\] # file://" + dir_.path() +
                      "/x/app\\.log zero\\.cc:[0-9]+\n");
  EXPECT_TRUE(std::regex_search(out_->Text(), announce)) << out_->Text();
  // A URL without a query takes these defaults: 100 backups and no compression, unlike the fixed
  // candidates, which ask for 120 backups and compression.
  EXPECT_EQ(z->FileOptionsForTest(),
            (RollingOptions{
                .filename = dir_ / "x/app.log", .max_size_mb = 100, .max_backups = 100, .max_age_days = 28}));
  EXPECT_TRUE(z->JsonModeForTest());
  EXPECT_EQ(err_->Text(), "");
}

TEST_F(ZeroLoggerTest, ConsoleModeWritesTheRenderingToBoth) {
  setenv("MESH_NAME", "sidecar", 1);
  SetLog(dir_ / "c.log");  // a bare path is a URL too
  auto z = Make(kConsolePlain);
  // The position and the call share one line.
  // clang-format off
  auto here = cause::Where::current(); z->Warn0("careful");
  // clang-format on
  const std::string line = "2024-05-01 16:30:00.123 WARN careful name=sidecar ref=" + cause::Position(here) +
                           " span_id= trace_id=\n";
  // Warn0 is given no context, so both ids are printed with empty values rather than left out.
  EXPECT_EQ(Lines(), line);
  EXPECT_EQ(ReadFile(dir_ / "c.log"), line);
  EXPECT_FALSE(z->JsonModeForTest());
}

// Console mode sends the same bytes to both places, so the file holds the colour codes too. Keys
// are cyan and values plain, except for the value of "error", which is red.
TEST_F(ZeroLoggerTest, ConsoleModeInColour) {
  SetLog(dir_ / "c.log");
  auto z = Make(kConsoleColour);
  // The position and the call share one line.
  // clang-format off
  auto here = cause::Where::current(); z->Error0("bad %s", "x", KV("error", "e1"));
  // clang-format on
  const std::string line =
      "2024-05-01 16:30:00.123 \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m bad x \x1b[36merror=\x1b[0m"
      "\x1b[31me1\x1b[0m \x1b[36mname=\x1b[0mmesh \x1b[36mref=\x1b[0m" +
      cause::Position(here) + " \x1b[36mspan_id=\x1b[0m \x1b[36mtrace_id=\x1b[0m\n";
  EXPECT_EQ(Lines(), line);
  EXPECT_EQ(ReadFile(dir_ / "c.log"), line);
}

TEST_F(ZeroLoggerTest, EmptyMessageAndEmptyIds) {
  SetLog(dir_ / "j.log");
  auto z = Make(kJsonPlain);
  // The position and the call share one line.
  // clang-format off
  auto here = cause::Where::current(); z->Info0("");
  // clang-format on
  const std::string ref = cause::Position(here);
  // An empty message leaves out the "msg" member altogether. On the console it leaves no second
  // space between the level and the first field.
  EXPECT_EQ(ReadFile(dir_ / "j.log"),
            R"({"level":"INFO","name":"mesh","ref":")" + ref +
                R"(","trace_id":"","span_id":"","timestamp":"2024-05-01 16:30:00.123"})"
                "\n");
  EXPECT_EQ(Lines(), "2024-05-01 16:30:00.123 INFO name=mesh ref=" + ref + " span_id= trace_id=\n");
}

TEST_F(ZeroLoggerTest, FallsBackToTheHomeDirectory) {
  auto z = Make(kConsolePlain, "", dir_ / "home");
  z->Info0("x");
  const std::string text = out_->Text();
  // The system candidate fails (its directory lies under a file), then the home one is taken.
  std::regex warn("^\\[mesh\\] [0-9: -]+ \\[warn\\] # Log file " + dir_.path() +
                  "/blocker/qo/mesh/mesh.log cannot be used, mkdir " + dir_.path() +
                  "/blocker: [^\n]*: the next candidate is tried zero\\.cc:[0-9]+\n");
  EXPECT_TRUE(std::regex_search(text, warn)) << text;
  // The home URL is built with three slashes before a path that already starts with one, so the
  // file name comes out with two leading slashes. It still names the same file, which the last
  // check finds under the plain path.
  const std::string url =
      "file:///" + dir_.path() + "/home/logs/mesh.log?size=100&backups=120&age=28&compress=1";
  EXPECT_NE(text.find("[info] # " + url + " zero.cc:"), std::string::npos) << text;
  EXPECT_EQ(url.substr(0, 8), "file:///");
  EXPECT_EQ(z->FileOptionsForTest(), (RollingOptions{.filename = "/" + dir_.path() + "/home/logs/mesh.log",
                                                     .max_size_mb = 100,
                                                     .max_backups = 120,
                                                     .max_age_days = 28,
                                                     .compress = true}));
  EXPECT_TRUE(testing::FileExists(dir_ / "home/logs/mesh.log"));
}

// The name is used twice, for the directory and for the file: "edge" gives edge/edge.log under the
// system directory, where the default name gives mesh/mesh.log.
TEST_F(ZeroLoggerTest, SystemCandidateCarriesTheMeshName) {
  setenv("MESH_NAME", "edge", 1);
  auto z = Make(kConsolePlain, dir_ / "var/qo");
  z->Info0("x");
  EXPECT_NE(out_->Text().find("[info] # file://" + dir_.path() +
                              "/var/qo/edge/edge.log?size=100&backups=120&age=28&compress=1 zero.cc:"),
            std::string::npos)
      << out_->Text();
  EXPECT_NE(ReadFile(dir_ / "var/qo/edge/edge.log").find(" INFO x name=edge "), std::string::npos);
}

TEST_F(ZeroLoggerTest, BadSettingIsReportedAndSkipped) {
  // The bracket opens an IPv6 host that is not closed, so the URL does not parse. The setting is
  // passed over with a warning and the system candidate is used.
  SetLog("file://[broken/x.log");
  auto z = Make(kConsolePlain, dir_ / "sys");
  z->Info0("x");
  EXPECT_NE(out_->Text().find("[warn] # parse \"file://[broken/x.log\": "), std::string::npos)
      << out_->Text();
  EXPECT_EQ(z->FileOptionsForTest()->filename, dir_ / "sys/mesh/mesh.log");
}

TEST_F(ZeroLoggerTest, BadOptionIsReportedAndGivesTheDefault) {
  // The first value of a repeated key counts, even when it is unusable. "abc" is reported and
  // gives size 100, and the later 9 is ignored. The empty backups gives 100 without a report, and
  // the later 7 is ignored. The age is out of range, so it is reported and gives 28. compress=2
  // turns compression on, and the unknown x is passed over silently.
  SetLog("file://" +
         dir_ / "o.log?size=abc&backups=&backups=7&age=99999999999999999999&compress=2&size=9&x=1");
  auto z = Make(kConsolePlain);
  z->Info0("x");
  const std::string out = out_->Text();
  EXPECT_NE(out.find("[error] # strconv.Atoi: parsing \"abc\": invalid syntax zero.cc:"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[error] # strconv.Atoi: parsing \"99999999999999999999\": value out of range zero.cc:"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);  // the file, two bad values, the line
  EXPECT_EQ(z->FileOptionsForTest(), (RollingOptions{.filename = dir_ / "o.log",
                                                     .max_size_mb = 100,
                                                     .max_backups = 100,
                                                     .max_age_days = 28,
                                                     .compress = true}));
}

TEST_F(ZeroLoggerTest, NoUsableCandidateEndsTheProcessWithStatusTwo) {
  // Run in a child because env.exit is left alone here and the logger really ends the process.
  // Status 2 also shows that the body did not return, since RunChild would then report 99.
  auto r = testing::RunChild([] {
    macro::SetMode(kConsolePlain);
    ZeroEnv env;
    testing::TempDir dir;
    (void)symlink("/nonexistent-mesh-log-target", (dir / "f").c_str());
    // Both candidates lie under the dangling link, and SetUp has removed MESH_LOG, so nothing is
    // left to try.
    env.system_log_dir = dir / "f/qo";
    env.home = [&] { return dir / "f/home"; };
    ZeroLogger z(std::move(env));
    z.Info0("never written");
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Unexpected log path. \n");
  EXPECT_EQ(r.out.find("never written"), std::string::npos);
  EXPECT_NE(r.out.find("[warn] # Log file "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" cannot be used, mkdir "), std::string::npos) << r.out;
}

// A candidate that cannot be opened for appending (a directory here, which even root cannot
// write as a file) is passed over in a line that names it and the reason; the next one is taken.
TEST_F(ZeroLoggerTest, ACandidateThatCannotBeOpenedIsNamedAndTheNextIsTaken) {
  ASSERT_EQ(::mkdir((dir_ / "taken.log").c_str(), 0755), 0);
  SetLog(dir_ / "taken.log");
  auto z = Make(kConsolePlain, dir_ / "sys");
  z->Info0("x");
  // The directory above the file is fine here, so the failure comes from open instead of mkdir,
  // and the line carries the system's own reason.
  EXPECT_NE(out_->Text().find("[warn] # Log file " + dir_ / "taken.log" + " cannot be used, open " +
                              dir_ / "taken.log" + ": Is a directory: the next candidate is tried zero.cc:"),
            std::string::npos)
      << out_->Text();
  EXPECT_EQ(z->FileOptionsForTest()->filename, dir_ / "sys/mesh/mesh.log");
  EXPECT_NE(ReadFile(dir_ / "sys/mesh/mesh.log").find(" x "), std::string::npos);
}

TEST_F(ZeroLoggerTest, LevelsAndTheMinimum) {
  SetLog(dir_ / "l.log");
  auto z = Make(kConsolePlain);
  z->Debug0("d1");
  z->Stack0("s1");
  EXPECT_EQ(Lines(), "");  // started, but below info
  // The minimum can be changed on a running logger and applies from the next line. Stack lines
  // pass at debug and are printed with that level's name.
  z->Level(Level::kDebug);
  z->Debug0("d2");
  z->Stack0("s2");
  z->Level(static_cast<Level>(2));  // no mask matches: info
  z->Debug0("d3");
  z->Info0("i3");
  // 5 is 4 + 1: it holds all bits of the fatal mask 1 but not those of the error mask 3, so only
  // fatal lines pass and e4 is dropped.
  z->Level(static_cast<Level>(5));  // matches 1: fatal
  z->Error0("e4");
  z->Fatal0("f4");
  z->Print(nullptr, static_cast<Level>(64), "odd", {});  // an unlisted mask is info, below fatal
  z->Level(Level::kInfo);
  z->Print(nullptr, static_cast<Level>(64), "odd2", {});
  std::string lines = Lines();
  for (std::string_view gone : {"d1", "s1", "d3", "e4", "odd "}) {
    EXPECT_EQ(lines.find(" " + std::string(gone) + " "), std::string::npos) << gone;
  }
  EXPECT_NE(lines.find(" DEBUG d2 "), std::string::npos);
  EXPECT_NE(lines.find(" DEBUG s2 "), std::string::npos);
  EXPECT_NE(lines.find(" INFO i3 "), std::string::npos);
  EXPECT_NE(lines.find(" FATAL f4 "), std::string::npos);
  EXPECT_NE(lines.find(" INFO odd2 "), std::string::npos);
  EXPECT_EQ(exits_, std::vector<int>{1});  // the fatal line ends the process
}

TEST(ZLevelTest, Tables) {
  // A line's own level needs an exact match with a known mask; 2 and 0 match none and count as
  // info.
  const std::pair<int64_t, ZLevel> levels[] = {
      {1, ZLevel::kFatal},   {3, ZLevel::kError},  {7, ZLevel::kWarn},
      {15, ZLevel::kInfo},   {31, ZLevel::kDebug}, {63, ZLevel::kDebug},
      {127, ZLevel::kDebug}, {2, ZLevel::kInfo},   {0, ZLevel::kInfo}};
  for (const auto& [mask, z] : levels) EXPECT_EQ(ToZLevel(static_cast<Level>(mask)), z) << mask;
  // A minimum is the widest known mask whose bits are all set. 11 is 8 + 2 + 1, which covers 3 but
  // not 7, so it means error; 2 does not even cover 1 and falls back to info.
  const std::pair<int64_t, ZLevel> minimum[] = {
      {127, ZLevel::kDebug}, {255, ZLevel::kDebug}, {63, ZLevel::kDebug}, {31, ZLevel::kDebug},
      {15, ZLevel::kInfo},   {7, ZLevel::kWarn},    {3, ZLevel::kError},  {5, ZLevel::kFatal},
      {1, ZLevel::kFatal},   {2, ZLevel::kInfo},    {0, ZLevel::kInfo},   {11, ZLevel::kError}};
  for (const auto& [mask, z] : minimum) EXPECT_EQ(MinimumFor(static_cast<Level>(mask)), z) << mask;
}

TEST_F(ZeroLoggerTest, PairsAreFieldsNotFormatArguments) {
  SetLog(dir_ / "p.log");
  auto z = Make(kJsonPlain);
  // Pairs are taken out of the arguments wherever they stand, so %s receives "x" although a pair
  // comes before it. Values keep their JSON type: an empty error is null, valid raw JSON is
  // embedded as it is, and the broken "{" becomes a string so that the line stays valid. The
  // largest uint64_t keeps all its digits.
  z->Info0("a %s b", KV("count", 3), "x", KV("ok", true), KV("none", cause::Error()),
           KV("err", cause::Error::Plain("e")), KV("raw", RawJson{"[1,2]"}), KV("bad", RawJson{"{"}),
           KV("u", uint64_t{18446744073709551615u}));
  std::string file = ReadFile(dir_ / "p.log");
  EXPECT_NE(
      file.find(R"("count":3,"ok":true,"none":null,"err":"e","raw":[1,2],"bad":"{","u":18446744073709551615,)"
                R"("timestamp")"),
      std::string::npos)
      << file;
  EXPECT_NE(file.find(R"("msg":"a x b"})"), std::string::npos) << file;
  EXPECT_NE(Lines().find(" INFO a x b bad={ count=3 err=e name=mesh none=null ok=true raw=[1,2] ref="),
            std::string::npos)
      << Lines();
}

TEST_F(ZeroLoggerTest, AnyBytesMakeAValidLine) {
  SetLog(dir_ / "b.log");
  auto z = Make(kJsonPlain);
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  z->Info0("%s", bytes, KV(bytes, bytes));
  std::string file = ReadFile(dir_ / "b.log");
  std::vector<JsonMember> members;
  std::string reason;
  // The file holds this one line, so its whole text must decode as a single object. A control byte
  // or quote left unescaped, in the key or in the value, would make this fail.
  ASSERT_TRUE(DecodeJsonObject(file, &members, &reason)) << reason;
  EXPECT_EQ(members.back().key, "msg");
  // Bytes from 128 up do not form valid UTF-8 in this sequence, so only the ASCII half is expected
  // to come back unchanged.
  EXPECT_EQ(members.back().text.substr(0, 128), bytes.substr(0, 128));
  EXPECT_NE(Lines().find(" INFO "), std::string::npos);
  EXPECT_EQ(err_->Text(), "");
}

TEST_F(ZeroLoggerTest, StandardLogBeforeAndAfterTheStart) {
  SetLog(dir_ / "s.log");
  auto z = Make(kConsolePlain);
  // Before the first log line the writer passes its bytes straight to standard output and does not
  // start the logger. The count of 13 includes the newline.
  Written w = z->Writer().Write("early <line>\n");
  EXPECT_EQ(w.n, 13);
  EXPECT_EQ(out_->Text(), "early <line>\n");
  z->Info0("go");
  z->Writer().Write("late <line>\n");
  EXPECT_NE(Lines().find("\n<nil> ??? late <line>\n\n"), std::string::npos) << Lines();
}

TEST_F(ZeroLoggerTest, StandardLogInJsonModeIsABareObjectInTheFile) {
  SetLog(dir_ / "s.log");
  auto z = Make(kJsonPlain);
  z->Info0("go");
  z->Writer().Write("late <a&b>\n");
  std::string file = ReadFile(dir_ / "s.log");
  // Skips the line of "go" and compares everything after it. The object has no level, name or
  // time, its angle brackets and ampersand are escaped, and no newline follows it. The console
  // shows the same text unescaped.
  EXPECT_EQ(file.substr(file.find('\n') + 1), R"({"msg":"late \u003ca\u0026b\u003e\n"})");
  EXPECT_NE(Lines().find("<nil> ??? late <a&b>\n\n"), std::string::npos);
}

TEST_F(ZeroLoggerTest, StartRegistersTheClosingOfTheWriters) {
  SetLog(dir_ / "h.log");
  auto z = Make(kConsolePlain);
  EXPECT_TRUE(hooks_.empty());  // nothing before the first line
  z->Info0("one");
  ASSERT_EQ(hooks_.size(), 1u);
  // Runs the registered hook as a shutdown would; a false result means that closing gave no error.
  EXPECT_FALSE(hooks_[0]());
  z->Info0("two");  // a closed file opens again
  std::string file = ReadFile(dir_ / "h.log");
  EXPECT_NE(file.find(" one "), std::string::npos);
  EXPECT_NE(file.find(" two "), std::string::npos);
}

TEST_F(ZeroLoggerTest, FailingWriterIsReported) {
  SetLog("file://" + dir_ / "big.log?size=1");
  auto z = Make(kJsonPlain);
  // size=1 allows 1048576 bytes. The message alone is one byte longer, so the line is too long
  // whatever its other fields add.
  z->Info0("%s", std::string(1024 * 1024 + 1, 'x'));
  std::smatch m;
  std::string err = err_->Text();
  ASSERT_TRUE(std::regex_match(err, m,
                               std::regex("log: could not write event: (write length [0-9]+ exceeds maximum "
                                          "file size 1048576)\n")))
      << err;
  const std::string why = m[1];
  std::string out = Lines();
  // The 6 stands for "log: " and the newline around the reason, so this compares exactly the end
  // of the console output.
  EXPECT_EQ(out.substr(out.size() - why.size() - 6), "log: " + why + "\n");  // a line of its own
  z->Info0("%s", std::string(1024 * 1024 + 1, 'y'));  // failing the same way: not said again
  const auto failures = [&] {
    const std::string all = Lines();
    size_t n = 0;
    // Counts lines that begin with "log: ". The notice of recovery begins the same way, so the
    // count rises from 1 to 2 at the end.
    for (size_t at = all.find("\nlog: "); at != std::string::npos; at = all.find("\nlog: ", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(failures(), 1u);
  z->Info0("small");  // later lines still reach the file, and that is said once
  EXPECT_NE(ReadFile(dir_ / "big.log").find("\"msg\":\"small\""), std::string::npos);
  const std::string last = Lines().substr(Lines().rfind(" INFO small "));
  EXPECT_TRUE(last.ends_with("\nlog: writes again after: " + why + "\n")) << last;
  EXPECT_EQ(failures(), 2u);
}

// A text argument past the limit shows its first bytes (never part of a UTF-8 sequence) and how
// many were cut; a text logged alone stays whole.
TEST_F(ZeroLoggerTest, TextsPastTheLimitAreCut) {
  SetLog(dir_ / "t.log");
  text_limit_ = 16;
  auto z = Make(kConsolePlain);
  // 41 bytes: one "a" and twenty two-byte letters. The limit of 16 falls inside the eighth letter,
  // so the cut moves back to 15 bytes, the "a" and seven letters, and 26 are reported as cut. The
  // plain text of 100 bytes is cut at 16 exactly, leaving 84.
  std::string accents = "a";
  for (int i = 0; i < 20; ++i) accents += "\xc3\xa9";
  z->Warn0("urn %s, %s, %s", std::string(100, 'u'), "short", accents);
  z->Warn0("%s", std::string(100, 'w'));
  const std::string lines = Lines();
  EXPECT_NE(lines.find(" urn " + std::string(16, 'u') + "...(84 bytes cut), short, a" +
                       accents.substr(1, 14) + "...(26 bytes cut) "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" " + std::string(100, 'w') + " "), std::string::npos) << lines;
}

// The error lines of one statement past the first two of a span are counted, not written; the
// first one after the span says how many were not. Other statements and other levels are written
// as they come.
TEST_F(ZeroLoggerTest, RepeatedErrorLinesAreCountedAndSummarised) {
  SetLog(dir_ / "r.log");
  repeat_ = std::chrono::milliseconds(1000);
  repeat_lines_ = 2;
  auto z = Make(kConsolePlain);
  // The loop sits in one lambda so that its lines all come from the same statement; separate calls
  // in the source would be counted apart.
  const auto flood = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) z->Error0("flood %d", i);
  };
  flood(0, 5);
  z->Error0("other");
  z->Warn0("warned");
  z->Warn0("warned");
  clock_.Advance(std::chrono::milliseconds(999));
  // At 999 ms the span is still open, so this becomes the fourth line held back.
  flood(5, 1);
  clock_.Advance(std::chrono::milliseconds(1));
  flood(6, 2);
  const std::string lines = Lines();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" flood "), 4u) << lines;
  EXPECT_EQ(count(" flood 0 "), 1u) << lines;
  EXPECT_EQ(count(" flood 1 "), 1u) << lines;
  EXPECT_EQ(count(" flood 6 (4 more lines of this statement were not written since the last) "), 1u) << lines;
  EXPECT_EQ(count(" flood 7 "), 1u) << lines;
  EXPECT_EQ(count(" other "), 1u) << lines;
  EXPECT_EQ(count(" warned "), 2u) << lines;
}

}  // namespace
}  // namespace mesh::log
