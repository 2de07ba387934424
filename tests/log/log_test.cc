// The package functions of the logger over the process's own structured logger, in child
// processes: positions, guarded runs, fatal lines and the std::clog redirect.
#include "mesh/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "mesh/log/shutdown.h"
#include "mesh/log/zero.h"
#include "mesh/macro/env.h"
#include "mesh/macro/plain_context.h"
#include "testing.h"

namespace mesh::log {
namespace {

// Uses write(2) directly because the children leave through _exit, which does not flush stdio or
// stream buffers; buffered text would be lost.
void SayOut(const std::string& text) { (void)::write(STDOUT_FILENO, text.data(), text.size()); }

// The parent sees a child only through its exit status, its captured output and p.log, so a body
// reports what it found with SayOut and the checks run in the parent after Run returns.
class PackageTest : public ::testing::Test {
 protected:
  // Runs body in a child whose process logger writes JSON lines to a file in the test's
  // directory and the console rendering without colour to standard output.
  testing::ChildResult Run(const std::function<void()>& body) {
    const std::string dir = dir_.path();
    return testing::RunChild([&, dir] {
      // Path, mode and environment have to be in place before body runs, since the process logger
      // takes its settings when the first line is written and keeps them from then on.
      setenv("MESH_LOG", (dir + "/p.log").c_str(), 1);
      macro::SetMode(macro::JsonLogFormat | macro::NoStdColor);
      ZeroEnv env;
      // Both the system log directory and the home directory point into the temporary directory,
      // so that paths derived from them do not reach the machine's real ones.
      env.system_log_dir = dir + "/sys";
      env.home = [dir] { return dir + "/home"; };
      SetProcessLoggerEnvForTest(std::move(env));
      Init();
      body();
    });
  }
  std::string FileText() { return testing::ReadFile(dir_ / "p.log"); }
  testing::TempDir dir_;
};

TEST_F(PackageTest, LinesCarryTheCallersPositionAndIds) {
  auto r = Run([] {
    auto ids = std::make_shared<testing::Ids>("trace-9", "0.1.2");
    // The position and the call share one line.
    // clang-format off
    auto a = cause::Where::current(); Info(ids, "hello %s", "world", KV("user", "ann"));
    // clang-format on
    // The position and the call share one line.
    // clang-format off
    auto b = cause::Where::current(); Catch(cause::Error::Plain("100% broken"));
    // clang-format on
    Catch(cause::Error());  // nothing
    // The parent cannot know the line numbers of the two calls, so the child prints the positions
    // it took and the parent searches the log file for exactly those.
    SayOut("refs " + cause::Position(a) + " " + cause::Position(b) + "\n");
    _exit(0);
  });
  ASSERT_TRUE(r.exited) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("refs (\\S+) (\\S+)\n"))) << r.out;
  const std::string info_ref = m[1], catch_ref = m[2];
  const std::string file = FileText();
  // The expected text also fixes the member order: level, name, ref, the two ids, then the pair,
  // then the timestamp. The pair given among the format arguments becomes the member "user" and
  // leaves the message "hello world" alone.
  EXPECT_NE(file.find(R"({"level":"INFO","name":"mesh","ref":")" + info_ref +
                      R"(","trace_id":"trace-9","span_id":"0.1.2","user":"ann","timestamp":")"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find(R"("msg":"hello world"})"), std::string::npos);
  // Catch gets no ids here, so both id members are present but empty. Its text is not used as a
  // format, which is why the % in "100% broken" survives.
  EXPECT_NE(
      file.find(R"({"level":"ERROR","name":"mesh","ref":")" + catch_ref + R"(","trace_id":"","span_id":"")"),
      std::string::npos)
      << file;
  EXPECT_NE(file.find(R"("msg":"100% broken"})"), std::string::npos);
  // Three calls could have logged, but the empty error adds no line, which leaves two.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

TEST_F(PackageTest, TryTurnsAnExceptionIntoALoggedError) {
  auto r = Run([] {
    auto ids = std::make_shared<testing::Ids>("trace-9", "0.1.2");
    // A throw leaves no result to hand back, so the value is the int's zero and the error carries
    // the exception's text, the code E0000000500 and a position.
    auto value = Try1(ids, []() -> cause::Result<int> { throw std::out_of_range("index 7 out of range"); });
    SayOut(
        cause::Sprintf("value %d code %s text %s\n", value.value, cause::Coder(value.err), value.err.Text()));
    // A function that returns normally has its result passed through whole: the value 5 stays
    // beside its error instead of being reset to 0.
    auto kept = Try1(ids, [] { return cause::Result<int>{5, cause::Errorf("own")}; });
    SayOut(cause::Sprintf("kept %d %s\n", kept.value, kept.err.Text()));
    cause::Error e0 = Try0(nullptr, [] { return cause::Errorf("plain failure"); });
    SayOut("try0 " + e0.Text() + "\n");
    // What is thrown need not derive from std::exception; a std::string gives its own text to the
    // error.
    cause::Error e = Try(nullptr, [] { throw std::string("thrown text"); });
    SayOut("try " + e.Text() + "\n");
    cause::Error ok = Try(nullptr, [] {});
    SayOut(ok ? "failed\n" : "ok\n");
    _exit(0);
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_NE(r.out.find("value 0 code E0000000500 text index 7 out of range:log_test.cc:"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("kept 5 own:log_test.cc:"), std::string::npos);
  EXPECT_NE(r.out.find("try0 plain failure:log_test.cc:"), std::string::npos);
  EXPECT_NE(r.out.find("try thrown text:log_test.cc:"), std::string::npos);
  EXPECT_NE(r.out.find("\nok\n"), std::string::npos);
  // Each exception gives two error lines with the given context: the error's text, then the stack.
  const std::string file = FileText();
  // Two of the five calls throw (the out_of_range and the string), at two lines each, so 4. The
  // returned errors "own" and "plain failure" and the successful call add nothing.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4) << file;
  EXPECT_NE(file.find(R"("trace_id":"trace-9","span_id":"0.1.2","timestamp")"), std::string::npos);
  EXPECT_NE(file.find(R"("msg":"index 7 out of range:log_test.cc:)"), std::string::npos);
  EXPECT_NE(file.find(R"("msg":"thrown text:log_test.cc:)"), std::string::npos);
  EXPECT_EQ(file.find("plain failure"), std::string::npos);  // a returned error is the caller's to log
}

TEST_F(PackageTest, FatalWritesItsLineAndExitsWithoutCallbacks) {
  // Runs once for each form, without and with ids. Fatal0 does not return, so with own set the
  // Fatal call below it is not reached.
  for (bool own : {false, true}) {
    auto r = Run([own] {
      // The hook exists only to leave a trace: if the fatal exit ran the shutdown callbacks, its
      // text would show up in the output.
      AddProcessShutdownHook([] {
        SayOut("callback ran\n");
        return cause::Error();
      });
      if (own) Fatal0("cannot go on: %d", 42);
      auto ids = std::make_shared<testing::Ids>("trace-9", "0.1.2");
      Fatal(ids, "cannot go on: %d", 42);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" FATAL cannot go on: 42 "), std::string::npos) << r.out;
    EXPECT_NE(FileText().find(R"("level":"FATAL")"), std::string::npos);
    EXPECT_EQ(r.out.find("callback ran"), std::string::npos);
  }
}

TEST_F(PackageTest, ClogGoesToTheLogger) {
  auto r = Run([] {
    std::clog << "before <start>" << std::endl;
    Info0("first");
    // The three insertions arrive as one entry, handed over at the flush, not as one entry per <<.
    std::clog << "after " << 3 << " & more\n" << std::flush;
    _exit(0);
  });
  ASSERT_TRUE(r.exited) << r.err;
  // Text sent to std::clog before the first log line comes out unchanged, at the very start of
  // standard output.
  EXPECT_EQ(r.out.find("before <start>\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("<nil> ??? after 3 & more\n\n"), std::string::npos) << r.out;
  EXPECT_NE(FileText().find(R"({"msg":"after 3 \u0026 more\n"})"), std::string::npos) << FileText();
}

TEST_F(PackageTest, MeshNameAndModeAreReadAtTheFirstLine) {
  auto r = Run([] {
    setenv("MESH_NAME", "sidecar", 1);  // set after Init, before the first line
    // This first line fixes the name "sidecar" and the mode; the changes made after it must have
    // no effect on "w2".
    Warn0("w");
    setenv("MESH_NAME", "later", 1);
    macro::SetMode(macro::Isolate);  // no longer reaches the logger
    Warn0("w2");
    _exit(0);
  });
  ASSERT_TRUE(r.exited);
  const std::string file = FileText();
  EXPECT_NE(file.find(R"("level":"WARN","name":"sidecar")"), std::string::npos) << file;
  EXPECT_EQ(file.find("later"), std::string::npos);
  // The second line still reaches p.log in JSON form, so the later mode change did not alter the
  // output.
  EXPECT_NE(file.find(R"("msg":"w2"})"), std::string::npos);
}

}  // namespace
}  // namespace mesh::log
