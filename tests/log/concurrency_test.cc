// The logger under concurrent use: first lines racing the start, level changes during lines,
// writes racing the rotation of the log file, lines of many threads through the writer thread.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "mesh/log/json.h"
#include "mesh/log/rolling.h"
#include "mesh/log/zero.h"
#include "mesh/macro/env.h"
#include "testing.h"

namespace mesh::log {
namespace {

// Every line of text decodes as one JSON object; gives the number of lines.
int CountObjects(const std::string& text) {
  int lines = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "unterminated line";
      break;
    }
    std::vector<JsonMember> m;
    EXPECT_TRUE(DecodeJsonObject(text.substr(pos, nl - pos), &m, nullptr)) << text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lines;
  }
  return lines;
}

class ConcurrentLoggerTest : public ::testing::Test {
 protected:
  // buffer: the writer thread's bound (0: each caller writes its line).
  std::unique_ptr<ZeroLogger> Make(std::string url = "", int64_t buffer = 0) {
    setenv("MESH_LOG", url.empty() ? (dir_ / "t.log").c_str() : url.c_str(), 1);
    macro::SetMode(macro::JsonLogFormat | macro::NoStdColor);
    ZeroEnv env;
    env.out = out_;
    env.err = err_ ? err_ : out_;
    env.nop = &nop_;
    env.system_log_dir = dir_ / "sys";
    env.home = [this] { return dir_ / "home"; };
    env.add_shutdown_hook = [this](ShutdownCallback) { hooks_.fetch_add(1); };
    env.buffer = buffer;
    return std::make_unique<ZeroLogger>(std::move(env));
  }
  testing::TempDir dir_;
  std::shared_ptr<testing::CaptureSink> out_ = std::make_shared<testing::CaptureSink>();
  std::shared_ptr<testing::CaptureSink> err_;  // none: standard error goes to out_
  StdLogger nop_{Level::kInfo, out_};
  std::atomic<int> hooks_{0};
};

TEST_F(ConcurrentLoggerTest, FirstLinesStartOnceAndEveryLineIsWhole) {
  auto z = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&z, t] {
      for (int i = 0; i < 50; ++i) z->Info0("t%d i%d", t, i, KV("t", t));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CountObjects(testing::ReadFile(dir_ / "t.log")), 400);
  EXPECT_EQ(hooks_.load(), 1);
  std::string out = out_->Text();
  EXPECT_EQ(out.find("[info] #"), out.rfind("[info] #"));  // one announcement of the file
}

TEST_F(ConcurrentLoggerTest, LevelChangesWhileLinesAreWritten) {
  auto z = Make();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop.load(); ++i) {
      z->Level(i % 2 ? Level::kDebug : Level::kWarn);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&z] {
      for (int i = 0; i < 200; ++i) {
        z->Debug0("d");
        z->Warn0("w");
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  flipper.join();
  const std::string file = testing::ReadFile(dir_ / "t.log");
  const int lines = CountObjects(file);
  EXPECT_GE(lines, 800);  // every warn line, and some of the debug ones
  EXPECT_LE(lines, 1600);
}

TEST(ConcurrentRollingTest, WritesRacingRotationLoseNoLine) {
  testing::TempDir dir;
  RollingFile f({.filename = dir / "r.log", .max_size_mb = 1, .compress = true});
  const std::string line = std::string(1000, 'x') + "\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 700; ++i) ASSERT_FALSE(f.Write(line).err);
    });
  }
  for (auto& t : threads) t.join();
  f.WaitForCleanerForTest();
  // 4.2 MB in 1 MB files: the current one and at least four rotated ones, compressed, every
  // byte accounted for.
  std::vector<std::string> names = testing::ListDir(dir.path());
  ASSERT_GE(names.size(), 5u);
  size_t total = testing::ReadFile(dir / "r.log").size();
  EXPECT_LE(total, size_t{1024 * 1024});
  for (const auto& n : names) {
    if (n == "r.log") continue;
    ASSERT_TRUE(n.size() > 3 && n.substr(n.size() - 3) == ".gz") << n;
    gzFile gz = gzopen((dir / n).c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    char buf[65536];
    int got;
    while ((got = gzread(gz, buf, sizeof buf)) > 0) total += static_cast<size_t>(got);
    gzclose(gz);
  }
  EXPECT_EQ(total, line.size() * 6 * 700);
}

TEST_F(ConcurrentLoggerTest, ManyThreadsLoseNothingAndKeepTheirOrder) {
  // 64 bytes, less than one line: every line waits for the writer to take the one before; then
  // batches of a few lines and of many.
  for (int64_t bound : {64, 4096, 1 << 20}) {
    const std::string name = std::to_string(bound);
    out_ = std::make_shared<testing::CaptureSink>();
    err_ = std::make_shared<testing::CaptureSink>();
    auto z = Make(dir_ / (name + ".log"), bound);
    constexpr int kThreads = 16, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) z->Info0("t=%d i=%d", t, i);
      });
    }
    for (auto& th : threads) th.join();
    z->Flush();
    const auto file = testing::Marks(testing::ReadFile(dir_ / (name + ".log")));
    ASSERT_EQ(file.size(), size_t{kThreads * kLines}) << "bound " << bound;
    std::vector<int> next(kThreads, 0);
    for (const auto& [t, i] : file) {
      ASSERT_EQ(i, next[t]) << "thread " << t << ", bound " << bound;
      ++next[t];
    }
    // The console copy got the same lines in the same order.
    EXPECT_EQ(testing::Marks(out_->Text()), file) << "bound " << bound;
    EXPECT_EQ(err_->Text(), "");
  }
}

TEST_F(ConcurrentLoggerTest, AFailedLineIsReportedAsItsCallerWouldReportIt) {
  err_ = std::make_shared<testing::CaptureSink>();
  auto z = Make("file://" + dir_ / "big.log?size=1", 1 << 20);
  z->Info0("before");
  z->Info0("%s", std::string(1024 * 1024 + 1, 'x'));
  z->Info0("after");
  z->Flush();
  EXPECT_TRUE(
      std::regex_match(err_->Text(), std::regex("log: could not write event: write length [0-9]+ exceeds "
                                                "maximum file size 1048576\n")))
      << err_->Text();
  const std::string out = out_->Text();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("(^|\n)log: write length [0-9]+ exceeds maximum file size 1048576\n")))
      << out;  // a line of its own
  const std::string file = testing::ReadFile(dir_ / "big.log");
  EXPECT_NE(file.find("\"msg\":\"before\""), std::string::npos);
  EXPECT_NE(file.find("\"msg\":\"after\""), std::string::npos);
}

}  // namespace
}  // namespace mesh::log
