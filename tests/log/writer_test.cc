// The log writer thread: batches whose write fails part-way, the flush of buffered lines on every
// way out of the process, and the rotation of batched lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/log/batch.h"
#include "mesh/log/crash.h"
#include "mesh/log/log.h"
#include "mesh/log/rolling.h"
#include "mesh/log/shutdown.h"
#include "mesh/log/zero.h"
#include "mesh/macro/env.h"
#include "testing.h"

namespace mesh::log {
namespace {

using testing::FileSink;
using testing::Marks;
using testing::ReadFile;

TEST(BatchedFailureTest, EachLineGetsTheResultOfItsOwnWrite) {
  // Files may not pass the limit in the child: the batch's write stops at the end of line 2 or
  // inside line 3, as the lines' own writes do, and every later line fails too.
  for (rlim_t size : {900, 1000}) {
    testing::TempDir dir;
    auto r = testing::RunChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{size, size};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::vector<std::string> lines;
      for (int i = 0; i < 5; ++i) lines.push_back(std::string(299, static_cast<char>('a' + i)) + "\n");
      std::vector<std::string_view> views(lines.begin(), lines.end());
      auto one = FileSink(dir / "one"), each = FileSink(dir / "each");
      std::vector<Written> results(views.size());
      each->WriteEach(views, results);
      for (size_t i = 0; i < views.size(); ++i) {
        Written w = one->Write(views[i]);
        printf("%zu: %lld %s | %lld %s\n", i, static_cast<long long>(w.n), w.err.Text().c_str(),
               static_cast<long long>(results[i].n), results[i].err.Text().c_str());
      }
      fflush(stdout);
      _exit(0);
    });
    ASSERT_TRUE(r.exited) << r.err;
    std::string want;
    for (int i = 0; i < 5; ++i) {
      const std::string result = i < 3 ? "300 " : "0 write " + dir / "each" + ": File too large";
      const std::string own = i < 3 ? "300 " : "0 write " + dir / "one" + ": File too large";
      want += std::to_string(i) + ": " + own + " | " + result + "\n";
    }
    EXPECT_EQ(r.out, want) << "limit " << size;
    EXPECT_EQ(ReadFile(dir / "each"), ReadFile(dir / "one"));
    EXPECT_EQ(ReadFile(dir / "each").size(), size);
  }
}

// ---- The buffer's bound and the way out ---------------------------------------------------------

// What a writer delivered, batch by batch, each batch its writes joined.
struct Delivered {
  std::mutex mu;
  std::vector<std::string> batches;
  BatchWriter::Deliver Fn() {
    return [this](const BatchWriter::Batch& batch) {
      std::string joined;
      for (size_t i = 0; i < batch.size(); ++i) joined += batch[i];
      std::lock_guard lock(mu);
      batches.push_back(joined);
    };
  }
  std::vector<std::string> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
};

// The scheduling state of one of this process's threads ('S' while it waits), '?' once it is gone.
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A write that does not fit beside the pending ones waits until they are taken: it neither joins
// them past the bound nor is lost. The writer thread is held, so only the test's flush takes them.
TEST(BatchWriterTest, AWriteThatDoesNotFitWaitsUntilThePendingOnesAreTaken) {
  Delivered delivered;
  BatchWriter writer(10, delivered.Fn(), /*hold=*/true);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> second{false};
  std::atomic<size_t> batches_when_taken{99};  // 99 until the second write is back
  std::thread pusher([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    writer.Push("0123456789", true);  // the bound's bytes: fits an empty buffer
    second = true;
    writer.Push("x", true);  // one byte more than the bound: waits
    batches_when_taken = delivered.Batches().size();
  });
  // The pusher is asleep in its second write (nothing else can put it to sleep then), or it came
  // back from that write without waiting.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(second && ThreadState(tid) == 'S') && batches_when_taken == 99 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  EXPECT_EQ(batches_when_taken, 99u) << "the write past the bound did not wait";
  writer.Flush();  // takes the first write, which lets the second in
  pusher.join();
  writer.Flush();
  EXPECT_EQ(delivered.Batches(), (std::vector<std::string>{"0123456789", "x"}));
}

// After the flush of the way out, every write is delivered before its push returns: the writer
// thread may be gone (here it never ran), and a line of a later exit handler must not wait for it.
TEST(BatchWriterTest, AfterTheFlushForExitEachWriteIsDeliveredByItsCaller) {
  Delivered delivered;
  BatchWriter writer(1 << 20, delivered.Fn(), /*hold=*/true);
  writer.Push("before ", true);
  writer.FlushForExit();
  EXPECT_EQ(delivered.Batches(), (std::vector<std::string>{"before "}));
  writer.Push("late", true);
  EXPECT_EQ(delivered.Batches(), (std::vector<std::string>{"before ", "late"}));
}

// ---- Every way out of the process writes the buffered lines ------------------------------------

// Child mode of this binary: the test below runs it through exec so that main really returns.
constexpr char kReturnFromMain[] = "MESH_WRITER_TEST_RETURN_FROM_MAIN";

// In a child: the process logger writes JSON lines to path through a buffer whose writer thread
// writes nothing by itself, so that only a flush on the way out puts the lines in the file.
void StartHeldProcessLogger(const std::string& path) {
  setenv("MESH_LOG", path.c_str(), 1);
  macro::SetMode(macro::JsonLogFormat | macro::NoStdColor);
  ZeroEnv env;
  env.buffer = 1 << 20;
  env.hold_writer = true;
  env.exit = [](int status) { ::_exit(status); };  // a fatal line's own flush, not Exit's
  SetProcessLoggerEnvForTest(std::move(env));
  StartSignalWatchers();
  Init();
  for (int i = 0; i < 100; ++i) Info0("t=0 i=%d", i);
}

TEST(WriterChild, LogsAndReturnsFromMain) {
  const char* path = std::getenv(kReturnFromMain);
  if (path == nullptr) GTEST_SKIP() << "run by WayOutTest";
  StartHeldProcessLogger(path);
}

struct WayOut {
  std::string name;
  std::function<void()> leave;  // after the lines
  int status;
  bool new_main = false;  // leave is the whole child: it runs this binary again
  int lines = 100;        // the lines that the file must hold, "t=0 i=0" onwards
};

void PrintTo(const WayOut& way, std::ostream* os) { *os << way.name; }

class WayOutTest : public ::testing::TestWithParam<WayOut> {};

TEST_P(WayOutTest, LeavesEveryEarlierLineInTheFile) {
  testing::TempDir dir;
  const std::string path = dir / "w.log";
  const WayOut& way = GetParam();
  auto r = testing::RunChild([&] {
    if (way.new_main) setenv(kReturnFromMain, path.c_str(), 1);
    if (!way.new_main) StartHeldProcessLogger(path);
    way.leave();
    for (;;) pause();  // a signal's watcher ends the process
  });
  ASSERT_TRUE(r.exited) << "signal " << r.signal << " timed out " << r.timed_out << "\n" << r.err;
  EXPECT_EQ(r.status, way.status) << r.err;
  const auto marks = Marks(ReadFile(path));
  ASSERT_EQ(marks.size(), static_cast<size_t>(way.lines)) << r.out;
  for (int i = 0; i < way.lines; ++i) EXPECT_EQ(marks[i], std::make_pair(0, i));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WayOutTest,
    ::testing::Values(
        WayOut{"FatalLine", [] { Fatal0("the end"); }, 1}, WayOut{"Exit", [] { log::Exit(3); }, 3},
        WayOut{"Terminate", [] { kill(getpid(), SIGTERM); }, 0},
        WayOut{"Quit", [] { kill(getpid(), SIGQUIT); }, 0}, WayOut{"StdExit", [] { std::exit(5); }, 5},
        // The main thread has written lines itself before, and logs one more from a handler of
        // the exit: what the thread kept for its lines is gone by then.
        WayOut{"StdExitAfterAFlushOnTheMainThread",
               [] {
                 Flush();
                 for (int i = 100; i < 200; ++i) Info0("t=0 i=%d", i);
                 std::atexit([] { Info0("t=0 i=%d", 200); });
                 std::exit(5);
               },
               5, false, 201},
        WayOut{"ReturnFromMain",
               [] {
                 // This binary again, running only the test that returns from main.
                 const char* argv[] = {"/proc/self/exe", "--gtest_filter=WriterChild.*", nullptr};
                 execv(argv[0], const_cast<char**>(argv));
                 _exit(98);
               },
               0, true}),
    [](const ::testing::TestParamInfo<WayOut>& info) { return info.param.name; });

TEST(ForkTest, AChildWritesItsOwnLinesAndLeavesThoseOfItsParentToIt) {
  testing::TempDir dir;
  const std::string path = dir / "w.log";
  auto r = testing::RunChild([&] {
    StartHeldProcessLogger(path);  // 100 lines of the parent wait for a flush
    const pid_t child = fork();
    if (child == 0) {
      Info0("t=1 i=0");  // no writer thread here: written at once
      _exit(0);          // no flush
    }
    int status = 0;
    waitpid(child, &status, 0);
    fprintf(stderr, "%s", ReadFile(path).c_str());  // the child's line alone
    Exit(0);
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(Marks(r.err), (std::vector<std::pair<int, int>>{{1, 0}}));
  const auto marks = Marks(ReadFile(path));
  ASSERT_EQ(marks.size(), 101u);
  EXPECT_EQ(marks[0], std::make_pair(1, 0));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(marks[i + 1], std::make_pair(0, i));
}

// ---- Batched lines rotate where single writes do ----------------------------------------------

TEST(BatchedRotationTest, CutsAtTheSameLinesAsOneWriteALine) {
  // Lines from 1 KiB to 200 KiB in a fixed mixture, one of them past the rotation size.
  std::vector<std::string> lines;
  uint32_t seed = 7;
  for (int i = 0; i < 120; ++i) {
    seed = seed * 1103515245 + 12345;
    size_t size = 1024 + (seed >> 8) % (200 * 1024);
    if (i == 50) size = 1024 * 1024 + 1;
    lines.push_back(std::string(size - 1, static_cast<char>('a' + i % 26)) + "\n");
  }
  std::vector<std::string_view> views(lines.begin(), lines.end());

  auto run = [&](const std::string& dir, size_t batch) {
    testing::ManualClock clock;
    RollingFile f({.filename = dir + "/r.log", .max_size_mb = 1}, clock.AsClock());
    std::vector<Written> results(views.size());
    for (size_t i = 0; i < views.size(); i += batch) {
      const size_t n = std::min(batch, views.size() - i);
      if (batch == 0) break;
      f.WriteEach(std::span(views).subspan(i, n), std::span(results).subspan(i, n));
    }
    std::map<std::string, std::string> files;
    for (const auto& name : testing::ListDir(dir)) files[name] = ReadFile(dir + "/" + name);
    std::vector<std::string> outcome;
    for (const auto& w : results) outcome.push_back(w.err ? w.err.Text() : std::to_string(w.n));
    return std::make_pair(files, outcome);
  };

  testing::TempDir one;
  testing::ManualClock clock;
  std::vector<std::string> expected_outcome;
  {
    RollingFile f({.filename = one / "r.log", .max_size_mb = 1}, clock.AsClock());
    for (auto v : views) {
      Written w = f.Write(v);
      expected_outcome.push_back(w.err ? w.err.Text() : std::to_string(w.n));
    }
  }
  std::map<std::string, std::string> expected;
  for (const auto& name : testing::ListDir(one.path())) expected[name] = ReadFile(one / name);
  ASSERT_GT(expected.size(), 3u);

  for (size_t batch : {size_t{1}, size_t{7}, views.size()}) {
    testing::TempDir dir;
    auto [files, outcome] = run(dir.path(), batch);
    EXPECT_EQ(outcome, expected_outcome) << "batch " << batch;
    ASSERT_EQ(files.size(), expected.size()) << "batch " << batch;
    for (const auto& [name, text] : expected) {
      ASSERT_TRUE(files.count(name)) << name << " batch " << batch;
      EXPECT_TRUE(files[name] == text) << name << " differs, batch " << batch;
    }
  }
}

}  // namespace
}  // namespace mesh::log
