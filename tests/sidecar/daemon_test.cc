// The daemon's PID lock file, its start of the hooks and the redirect of standard error, in this
// process (each test runs in a process of its own under CTest: the shutdown callbacks run once).
#include "mesh/sidecar/daemon.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <csignal>

#include "../types/capture.h"
#include "mesh/log/shutdown.h"
#include "mesh/mpc/context.h"
#include "support.h"

namespace mesh::sidecar {
namespace {

using testing::FakeHook;
using testing::Journal;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = std::make_shared<Journal>();
    daemon_.PIDFd = dir_.Path() + "/mesh/sidecar/mesh.lock";
    daemon_.Name = "SIDECAR";
    first_ = std::make_shared<FakeHook>("first", journal_);
    second_ = std::make_shared<FakeHook>("second", journal_);
    daemon_.Hooks = {first_, second_};
    daemon_.Runtime = std::make_shared<didor::MeshRuntime>();
  }

  testing::TempDir dir_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<FakeHook> first_, second_;
  Daemon daemon_;
  const std::string own_ = std::to_string(::getpid());
};

TEST_F(DaemonTest, FirstStartLocksRecordsStartsAndTheShutdownRemovesTheFile) {
  types::Capture log;
  ASSERT_FALSE(daemon_.Run(mpc::Context()));
  EXPECT_EQ(journal_->Events(), (std::vector<std::string>{"start first", "start second"}));
  EXPECT_FALSE(daemon_.Waited());
  // The directory and the file were made; the file holds the identifier without a line end.
  EXPECT_EQ(testing::ReadAll(daemon_.PIDFd), own_);
  EXPECT_FALSE(testing::LockIsFree(daemon_.PIDFd));
  EXPECT_TRUE(log.HoldsAt("INF", "SIDECAR has been started with " + own_ + ". ")) << log.Text();
  EXPECT_FALSE(log.Holds("already boot")) << log.Text();

  EXPECT_EQ(log::ExecuteShutdownCallbacks("SIGTERM"), 0);
  EXPECT_FALSE(testing::Exists(daemon_.PIDFd));
  testing::WriteAll(daemon_.PIDFd, "");
  EXPECT_TRUE(testing::LockIsFree(daemon_.PIDFd));
}

// Whoever holds the lock runs: the start is refused whatever the file records, and the file is
// left as it is.
TEST_F(DaemonTest, AHeldLockRefusesTheStartWhateverTheFileRecords) {
  const std::string dead = std::to_string(testing::DeadPid());
  const struct {
    std::string content;
    std::string shown;
  } cases[] = {{own_, own_}, {"", "-1"}, {dead, dead}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing::WriteAll(daemon_.PIDFd, c.content);
    plugin::Locker holder(daemon_.PIDFd);
    ASSERT_TRUE(holder.TryLock().value);
    types::Capture log;
    Daemon daemon = daemon_;
    EXPECT_FALSE(daemon.Run(mpc::Context()));
    EXPECT_TRUE(journal_->Events().empty());
    EXPECT_EQ(testing::ReadAll(daemon_.PIDFd), c.content);
    EXPECT_TRUE(log.HoldsAt(
        "WRN", "SIDECAR cant lock " + daemon_.PIDFd + ", already boot with pid " + c.shown + ". "))
        << log.Text();
    EXPECT_FALSE(log.Holds("has been started"));
  }
}

TEST_F(DaemonTest, AFreeLockWithALiveRecordedProcessWarnsAndOverwrites) {
  // A live process that is not a sidecar: the identifier was reused.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  testing::WriteAll(daemon_.PIDFd, std::to_string(other));
  types::Capture log;
  EXPECT_FALSE(daemon_.Run(mpc::Context()));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_TRUE(log.HoldsAt("WRN", "SIDECAR already boot with pid " + std::to_string(other) + ". "))
      << log.Text();
  EXPECT_EQ(testing::ReadAll(daemon_.PIDFd), own_);
  EXPECT_EQ(journal_->Events().size(), 2u);
}

TEST_F(DaemonTest, AStaleFileOfADeadProcessIsTakenOverSilently) {
  const std::string dead = std::to_string(testing::DeadPid());
  testing::WriteAll(daemon_.PIDFd, dead);
  types::Capture log;
  EXPECT_FALSE(daemon_.Run(mpc::Context()));
  EXPECT_FALSE(log.Holds("already boot")) << log.Text();
  EXPECT_EQ(testing::ReadAll(daemon_.PIDFd), own_);
}

TEST_F(DaemonTest, AFileThatHoldsNoIdentifierStopsTheStartAndIsLeftAlone) {
  for (const std::string& content :
       std::vector<std::string>{"123\n", "abc", " 12", "12 ", "1.5", "99999999999999999999",
                                std::string(100, '7'), std::string("1\0", 2)}) {
    SCOPED_TRACE(content);
    testing::WriteAll(daemon_.PIDFd, content);
    types::Capture log;
    Daemon daemon = daemon_;
    cause::Error err = daemon.Run(mpc::Context());
    EXPECT_TRUE(err);
    EXPECT_TRUE(journal_->Events().empty());
    EXPECT_EQ(testing::ReadAll(daemon_.PIDFd), content);
    EXPECT_TRUE(testing::LockIsFree(daemon_.PIDFd));
    EXPECT_FALSE(log.Holds("has been started"));
  }
}

TEST_F(DaemonTest, AFailingHookEndsTheStartAndLeavesTheEarlierOnesStarted) {
  first_->start_error = cause::Errorf("No Provider named %s exist ", "http");
  types::Capture log;
  cause::Error err = daemon_.Run(mpc::Context());
  log.Text();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("No Provider named http exist "));
  EXPECT_EQ(journal_->Events(), (std::vector<std::string>{"start first"}));
  EXPECT_FALSE(log.Holds("has been started"));
  // The file was recorded before the hooks started; the shutdown callback is registered.
  EXPECT_EQ(testing::ReadAll(daemon_.PIDFd), own_);
}

TEST_F(DaemonTest, AMissingDirectoryThatCannotBeMadeIsAnError) {
  testing::WriteAll(dir_.Path() + "/file", "x");
  daemon_.PIDFd = dir_.Path() + "/file/sidecar/mesh.lock";
  EXPECT_TRUE(daemon_.Run(mpc::Context()));
  EXPECT_TRUE(journal_->Events().empty());
}

// The waiter gets the context and the runtime once the hooks have started.
TEST_F(DaemonTest, TheWaiterRunsAfterTheHooks) {
  class NotingWaiter final : public didor::Waiter {
   public:
    explicit NotingWaiter(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    void Wait(const macro::ContextPtr& ctx, const std::shared_ptr<didor::Runtime>& runtime) const override {
      journal_->Add(std::string("wait") + (ctx && runtime ? "" : " without context or runtime"));
    }

   private:
    std::shared_ptr<Journal> journal_;
  };
  daemon_.Waiter = std::make_shared<NotingWaiter>(journal_);
  ASSERT_FALSE(daemon_.Run(mpc::Context()));
  EXPECT_EQ(journal_->Events(), (std::vector<std::string>{"start first", "start second", "wait"}));
  EXPECT_TRUE(daemon_.Waited());
}

TEST(ParsePIDTest, OnlyABareDecimalNumberIsAnIdentifier) {
  const struct {
    std::string text;
    int64_t pid;
    bool ok;
  } cases[] = {
      {"", -1, true},
      {"1", 1, true},
      {"4194304", 4194304, true},
      {"0", 0, true},
      {"007", 7, true},
      {"2147483647", INT_MAX, true},
      {"2147483648", -1, false},
      {"+7", -1, false},
      {"-3", -1, false},
      {"-0", -1, false},
      {"12\n", -1, false},
      {"12\r\n", -1, false},
      {"\n", -1, false},
      {" 12", -1, false},
      {"1e3", -1, false},
      {"0x10", -1, false},
      {"+", -1, false},
      {"9223372036854775807", -1, false},
      {"9223372036854775808", -1, false},
      {std::string(33, '1'), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParsePID(c.text);
    EXPECT_EQ(!r.err, c.ok) << r.err.Text();
    if (c.ok) {
      EXPECT_EQ(r.value, c.pid);
    }
  }
}

TEST(IsProcessLiveTest, OnlyAnExistingPositiveIdentifierIsLive) {
  EXPECT_TRUE(isProcessLive(::getpid()));
  EXPECT_TRUE(isProcessLive(::getppid()));
  // 0 and negative identifiers would probe process groups; beyond the range, no process exists.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{-2}, -int64_t{::getpid()}, int64_t{INT_MIN},
                      int64_t{INT_MAX} + 1, int64_t{INT_MAX} + 1 + ::getpid(), INT64_MAX, INT64_MIN}) {
    EXPECT_FALSE(isProcessLive(pid)) << pid;
  }
  EXPECT_FALSE(isProcessLive(testing::DeadPid()));
}

TEST(RedirectStderrFileTest, StandardErrorIsAppendedToTheFile) {
  testing::TempDir dir;
  const std::string path = dir.Path() + "/mesh/sidecar/error.log";
  testing::WriteAll(path, "before\n");
  const int saved = ::dup(STDERR_FILENO);
  RedirectStderrFile(mpc::Context(), path);
  ASSERT_EQ(::write(STDERR_FILENO, "crash report\n", 13), 13);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(testing::ReadAll(path), "before\ncrash report\n");

  // A file that cannot be opened leaves standard error as it was.
  const std::string dir_path = dir.Path() + "/a-directory";
  std::filesystem::create_directories(dir_path);
  struct stat before {
  }, after{};
  ::fstat(STDERR_FILENO, &before);
  types::Capture log;
  RedirectStderrFile(mpc::Context(), dir_path);
  ::fstat(STDERR_FILENO, &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(log.HoldsAt("ERR", "Redirect stderr with error, ")) << log.Text();
}

}  // namespace
}  // namespace mesh::sidecar
