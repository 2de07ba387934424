// The descriptor and file calls, and the directory part of a path.
#include "mesh/sys/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "../log/testing.h"
#include "mesh/cause/strings.h"
#include "mesh/sys/file.h"

namespace mesh::sys {
namespace {

using log::testing::TempDir;

// Drives the descriptor calls with real files, pipes, signals and an epoll, and checks the value
// and the errno that a Sys result carries, where 0 means success. Writes are made to stop half-way
// by a full pipe and by a file-size limit, so that both parts of the result matter at once. Tests
// that change the state of the process, such as its limits and signal handlers, run in a child
// that reports by its output and exit status. The whole-file calls are checked by the text of
// their errors instead.
TEST(DirPathTest, EverythingBeforeTheLastSlashCleaned) {
  // The cut comes first and the cleaning second. "a/.." is cut to "a", because the dots stand
  // after the last slash, while "a/../b" is cut to "a/..", which cleans to ".". For the same
  // reason "a/b/" keeps "a/b".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},      {"a", "."},    {"..", "."},        {"/a", "/"},        {"/", "/"},     {"//", "/"},
      {"///a", "/"},  {"a/b", "a"},  {"a//b", "a"},      {"a/b/", "a/b"},    {"./a", "."},   {"a/../b", "."},
      {"../a", ".."}, {"a/..", "a"}, {"/a/b//", "/a/b"}, {"a/./b/c", "a/b"}, {"/../a", "/"},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(DirPath(path), dir) << path;
}

TEST(SysTest, OpenedDescriptorsAreClosedOnExec) {
  TempDir dir;
  const Sys<int> fd = Open(dir / "f", O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(fd.err, 0);
  EXPECT_NE(::fcntl(fd.value, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(Close(fd.value), 0);
  EXPECT_EQ(Open(dir / "missing", O_RDONLY).err, ENOENT);
}

TEST(SysTest, AWriteOfEveryByteThatStopsTellsHowManyWentOut) {
  int p[2];
  // Nothing reads while WriteAll runs, so on a blocking pipe it would hang once the pipe is full;
  // O_NONBLOCK turns that into EAGAIN.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  // The capacity is asked for rather than assumed. With the usual Linux 65536, the write is of
  // 65636 bytes: 65536 go in and the last 100 meet EAGAIN.
  const size_t room = static_cast<size_t>(::fcntl(p[1], F_GETPIPE_SZ));
  const Sys<size_t> put = WriteAll(p[1], std::string(room + 100, 'x'));
  EXPECT_EQ(put.err, EAGAIN);
  EXPECT_EQ(put.value, room);
  char buf[16];
  const Sys<size_t> got = Read(p[0], buf, sizeof buf);
  EXPECT_EQ(got.err, 0);
  EXPECT_EQ(got.value, sizeof buf);
  EXPECT_EQ(Close(p[0]), 0);
  EXPECT_EQ(Close(p[1]), 0);
}

TEST(SysTest, WritesAndReadsAtAnOffset) {
  TempDir dir;
  const Sys<int> fd = Open(dir / "f", O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(fd.err, 0);
  ASSERT_EQ(WriteAllAt(fd.value, "hello", 0).value, 5u);
  const Sys<size_t> put = WriteAllAt(fd.value, "XY", 3);
  EXPECT_EQ(put.err, 0);
  EXPECT_EQ(put.value, 2u);
  char buf[8] = {};
  // The file now holds "helXY", so 4 bytes are left from offset 1 and the read comes back short of
  // its 8 without an error.
  const Sys<size_t> got = ReadAt(fd.value, buf, sizeof buf, 1);
  EXPECT_EQ(got.err, 0);
  EXPECT_EQ(std::string(buf, got.value), "elXY");
  EXPECT_EQ(ReadAt(fd.value, buf, sizeof buf, 5).value, 0u);  // the end
  EXPECT_EQ(Close(fd.value), 0);
}

// A write at an offset that stops part-way (here at the file-size limit) tells how many bytes went
// out, as the callers that account for them expect. In a child: the limit is the process's.
TEST(SysTest, AWriteAtAnOffsetThatStopsPartWayTellsHowManyWentOut) {
  TempDir dir;
  const std::string path = dir / "f";
  auto r = log::testing::RunChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Passing the limit also raises SIGXFSZ, which by default kills the process; with it ignored,
    // the write fails with EFBIG. The write starts at 1000 and would end at 11000, so 4096 - 1000
    // = 3096 bytes fit first.
    const rlimit limit{4096, 4096};
    const Sys<int> fd = Open(path, O_RDWR | O_CREAT, 0600);
    if (fd.err || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const Sys<size_t> put = WriteAllAt(fd.value, std::string(10000, 'x'), 1000);
    std::printf("%zu %d\n", put.value, put.err);
    // _exit does not flush stdio buffers, so without this the parent could get no output.
    std::fflush(stdout);
    ::_exit(0);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::to_string(4096 - 1000) + " " + std::to_string(EFBIG) + "\n");
}

TEST(SysTest, FilesWholeAndTheirFailuresAsOperationPathAndReason) {
  TempDir dir;
  const std::string file = dir / "pid";
  ASSERT_FALSE(WriteFile(file, "12345", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(WriteFile(file, "7", 0644));  // replaced, not appended to
  auto whole = sys::ReadFile(file, 100);
  ASSERT_FALSE(whole.err);
  EXPECT_EQ(whole.value, "7");
  ASSERT_FALSE(WriteFile(file, std::string(40000, 'a'), 0600));
  // A limit below the file's size cuts the result and is no error: 33 of the 40000 bytes come
  // back. The next read has a limit above the size and gives them all.
  auto head = sys::ReadFile(file, 33);
  ASSERT_FALSE(head.err);
  EXPECT_EQ(head.value, std::string(33, 'a'));
  EXPECT_EQ(sys::ReadFile(file, 1 << 20).value.size(), 40000u);

  const std::string missing = dir / "none/pid";
  EXPECT_EQ(sys::ReadFile(missing, 10).err.Text(), "open " + missing + ": " + cause::ErrnoText(ENOENT));
  EXPECT_EQ(WriteFile(missing, "1", 0600).Text(), "open " + missing + ": " + cause::ErrnoText(ENOENT));
  // Linux lets a directory be opened for reading and fails only the read, so the message names
  // "read" where the missing file's names "open".
  EXPECT_EQ(sys::ReadFile(dir.path(), 10).err.Text(), "read " + dir.path() + ": " + cause::ErrnoText(EISDIR));
  EXPECT_EQ(CloseFile(-1, "x").Text(), "close x: " + cause::ErrnoText(EBADF));
}

// A read that a signal interrupts goes on reading. The signal comes once the reader sleeps in its
// read, so that it is the read that it interrupts.
TEST(SysTest, ASignalDuringAReadIsPassedOver) {
  const log::testing::ChildResult child = log::testing::RunChild([] {
    // Static, because a signal handler must be a plain function: a lambda converts to one only if
    // it captures nothing.
    static std::atomic<int> signals{0};
    struct sigaction on {};
    on.sa_handler = [](int) { signals.fetch_add(1); };
    sigemptyset(&on.sa_mask);
    on.sa_flags = 0;  // no SA_RESTART: the read fails with EINTR
    sigaction(SIGUSR1, &on, nullptr);
    int p[2];
    if (::pipe(p) != 0) _exit(2);
    std::atomic<pid_t> tid{0};
    Sys<size_t> got;
    char buf[8];
    std::thread reader([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      got = Read(p[0], buf, sizeof buf);
    });
    // One deadline covers both waits below, and each has its own exit status, so a timeout tells
    // which step never came.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) _exit(3);
      if (const pid_t t = tid.load()) {
        std::ifstream stat("/proc/self/task/" + std::to_string(t) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The line reads "id (name) state ...", and the name may itself hold a parenthesis, so the
        // last one is the one that ends it. An S after it means the thread sleeps.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && line.compare(close, 3, ") S") == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pthread_kill(reader.native_handle(), SIGUSR1);
    // The write has to wait until the handler has run. Bytes that came earlier could complete the
    // read before the signal interrupted it, and the test would pass without trying EINTR.
    while (signals.load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) _exit(4);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (::write(p[1], "after", 5) != 5) _exit(5);
    reader.join();
    std::printf("%d %zu %s", got.err, got.value, std::string(buf, got.err ? 0 : got.value).c_str());
    std::fflush(stdout);
    _exit(0);
  });
  ASSERT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "0 5 after");
}

TEST(SysTest, AWakeIsReadableUntilDrainedAndReachesAnEpoll) {
  const int wake = NewWake();
  ASSERT_GE(wake, 0);
  EXPECT_NE(::fcntl(wake, F_GETFD) & FD_CLOEXEC, 0);
  pollfd ready{wake, POLLIN, 0};
  EXPECT_EQ(Poll(&ready, 1, 0), 0);
  Wake(wake);
  // A second wake before the drain: the single Drain below must clear both, or the last Poll would
  // still find the descriptor readable.
  Wake(wake);
  EXPECT_EQ(Poll(&ready, 1, 30000), 1);
  Drain(wake);
  EXPECT_EQ(Poll(&ready, 1, 0), 0);

  const int ep = NewEpoll();
  ASSERT_GE(ep, 0);
  // Only its address counts: epoll hands back the pointer it was registered with, which is how an
  // event is matched to its owner.
  int tag = 0;
  EXPECT_EQ(EpollControl(ep, EPOLL_CTL_ADD, wake, EPOLLIN, &tag), 0);
  EXPECT_EQ(EpollControl(ep, EPOLL_CTL_ADD, wake, EPOLLIN, &tag), EEXIST);
  epoll_event events[4];
  EXPECT_EQ(EpollWait(ep, events, 4, 0), 0);
  Wake(wake);
  // The long timeout is just a ceiling for a failing run, since the wake is already pending when
  // the wait begins.
  ASSERT_EQ(EpollWait(ep, events, 4, 30000), 1);
  void* const data = events[0].data.ptr;  // copied out: the event is packed
  EXPECT_EQ(data, &tag);
  EXPECT_EQ(EpollControl(ep, EPOLL_CTL_DEL, wake, 0, nullptr), 0);
  EXPECT_EQ(EpollWait(ep, events, 4, 0), 0);  // still readable, but no longer watched
  EXPECT_EQ(Close(ep), 0);
  EXPECT_EQ(Close(wake), 0);
}

}  // namespace
}  // namespace mesh::sys
