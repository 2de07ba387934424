// The structured logger through its writer thread: lines of many threads, and failed lines.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "mesh/log/zero.h"
#include "mesh/macro/env.h"
#include "testing.h"

namespace mesh::log {
namespace {

using testing::Marks;
using testing::ReadFile;

// Drives a logger that hands its lines to a writer thread, then reads back the log file, the
// console copy and the error sink. Make points all outputs at a temporary directory or at captured
// sinks and is called after any change to out_, which it copies into the environment. Each test
// logs, joins its threads, calls Flush and only then reads, because lines may still be waiting for
// the writer until that point.
class BufferedLoggerTest : public ::testing::Test {
 protected:
  // MESH_LOG and the mode belong to the whole process and are set before the logger is built. The
  // environment keeps a pointer to nop_ and a callback using this fixture, so the logger must be
  // gone before the fixture is.
  std::unique_ptr<ZeroLogger> Make(std::string_view url, int64_t buffer) {
    setenv("MESH_LOG", std::string(url).c_str(), 1);
    macro::SetMode(macro::JsonLogFormat | macro::NoStdColor);
    ZeroEnv env;
    env.out = out_;
    env.err = err_;
    env.nop = &nop_;
    env.system_log_dir = dir_ / "sys";
    env.home = [this] { return dir_ / "home"; };
    env.add_shutdown_hook = [](ShutdownCallback) {};
    env.buffer = buffer;
    return std::make_unique<ZeroLogger>(std::move(env));
  }
  // Declared before out_, whose initialiser builds a path from it; members are initialised in
  // order of declaration.
  testing::TempDir dir_;
  std::shared_ptr<Sink> out_ = testing::FileSink(dir_ / "stdout");
  std::shared_ptr<testing::CaptureSink> err_ = std::make_shared<testing::CaptureSink>();
  StdLogger nop_{Level::kInfo, std::make_shared<testing::CaptureSink>()};
};

TEST_F(BufferedLoggerTest, ManyThreadsLoseNothingAndKeepTheirOrder) {
  // 64 bytes, less than one line: every line waits for the writer to take the one before; then
  // batches of a few lines and of many.
  for (int64_t bound : {64, 4096, 1 << 20}) {
    const std::string name = std::to_string(bound);
    // A new console file for each bound, so that it can be compared whole with the log file of the
    // same round.
    out_ = testing::FileSink(dir_ / (name + ".stdout"));
    auto z = Make(dir_ / (name + ".log"), bound);
    constexpr int kThreads = 16, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) z->Info0("t=%d i=%d", t, i);
      });
    }
    for (auto& th : threads) th.join();
    z->Flush();
    const auto file = Marks(ReadFile(dir_ / (name + ".log")));
    ASSERT_EQ(file.size(), size_t{kThreads * kLines}) << "bound " << bound;
    // Lines of different threads may interleave freely. Only the order within a thread is fixed,
    // so each one has its own counter: after t=3 i=0 the next line of thread 3 must be i=1.
    std::vector<int> next(kThreads, 0);
    for (const auto& [t, i] : file) {
      ASSERT_EQ(i, next[t]) << "thread " << t << ", bound " << bound;
      ++next[t];
    }
    // The console copy got the same lines in the same order.
    EXPECT_EQ(Marks(ReadFile(dir_ / (name + ".stdout"))), file) << "bound " << bound;
  }
  EXPECT_EQ(err_->Text(), "");
}

TEST_F(BufferedLoggerTest, AFailedLineIsReportedAsItsCallerWouldReportIt) {
  auto z = Make("file://" + dir_ / "big.log?size=1", 1 << 20);
  z->Info0("before");
  // The message alone is 1048577 bytes, one more than the file limit of 1 MB.
  z->Info0("%s", std::string(1024 * 1024 + 1, 'x'));
  z->Info0("after");
  z->Flush();
  // The length is matched as digits because it also covers the JSON around the message.
  EXPECT_TRUE(
      std::regex_match(err_->Text(), std::regex("log: could not write event: write length [0-9]+ exceeds "
                                                "maximum file size 1048576\n")))
      << err_->Text();
  const std::string out = ReadFile(dir_ / "stdout");
  EXPECT_NE(out.find("exceeds maximum file size 1048576"), std::string::npos);  // no line break
  const std::string file = ReadFile(dir_ / "big.log");
  EXPECT_NE(file.find("\"msg\":\"before\""), std::string::npos);
  EXPECT_NE(file.find("\"msg\":\"after\""), std::string::npos);
}

}  // namespace
}  // namespace mesh::log
