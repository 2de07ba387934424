// The calls that differ between hosts, against what the kernel says by other means.
#include "mesh/sys/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mesh/sys/socket.h"

namespace mesh::sys {
namespace {

using ::testing::Contains;
using ::testing::Field;

// Checks each host call against a second source, such as the scheduler's mask, a probe of the
// descriptors, uname or the user database. The tests of counts take a first reading, add one
// descriptor or thread and expect exactly one more, so nothing else in the process may open or
// start any meanwhile. The state they change is put back before they end.
TEST(PlatformTest, ProcessorsAreThoseTheProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(AllowedProcessors(), static_cast<size_t>(CPU_COUNT(&all)));
  // CPU 0 may lie outside the allowed set, and sched_setaffinity refuses a mask with no permitted
  // processor, so the lowest allowed one is looked up.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(AllowedProcessors(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Counts the open descriptors below 4096 one by one.
int64_t Probed() {
  int64_t open = 0;
  // F_GETFD fails on a number that is not open, so each comparison adds 1 for an open descriptor
  // and 0 otherwise.
  for (int fd = 0; fd < 4096; ++fd) open += ::fcntl(fd, F_GETFD) != -1;
  return open;
}

TEST(PlatformTest, OpenDescriptorsAreCounted) {
  const int64_t before = OpenDescriptors();
  // Equal counts also mean that a descriptor OpenDescriptors might use for its own listing must
  // not be in its result.
  EXPECT_EQ(before, Probed());
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  ::close(fd);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(PlatformTest, ThreadsAreCountedAndListedWithNameAndState) {
  const int64_t before = ThreadCount();
  ASSERT_GE(before, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool named = false, done = false;
  std::thread other([&] {
    // Linux allows 15 characters in a thread name and refuses longer ones; this has 14.
    pthread_setname_np(pthread_self(), "platform-other");
    std::unique_lock l(mu);
    named = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
  });
  {
    std::unique_lock l(mu);
    // Waits until the name is set. The other thread then stays blocked on done, so it is still
    // there to be counted and listed below.
    cv.wait(l, [&] { return named; });
  }
  const ThreadList threads = Threads(4096);
  EXPECT_EQ(ThreadCount(), before + 1);
  EXPECT_EQ(threads.total, static_cast<size_t>(before + 1));
  ASSERT_EQ(threads.listed.size(), threads.total);
  // On Linux the main thread's id equals the process id.
  EXPECT_THAT(threads.listed, Contains(Field(&ThreadState::id, std::to_string(::getpid()))));
  EXPECT_THAT(threads.listed, Contains(Field(&ThreadState::name, "platform-other")));
  for (const ThreadState& t : threads.listed)
    EXPECT_THAT(t.state, ::testing::MatchesRegex("[A-Za-z]")) << t.id;
  // The limit shortens the list but not the total.
  const ThreadList first = Threads(1);
  EXPECT_EQ(first.total, threads.total);
  EXPECT_EQ(first.listed.size(), 1u);
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
}

TEST(PlatformTest, CommandLineAndHeap) {
  const std::string args = CommandLine(1 << 20);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), '\0');
  EXPECT_THAT(args.substr(0, args.find('\0')), ::testing::EndsWith("sys_test"));
  // The limit counts raw bytes, so it may cut inside the first argument.
  EXPECT_EQ(CommandLine(3), args.substr(0, 3));

  const HeapStatistics heap = Heap();
  EXPECT_EQ(heap.source, "mallinfo2");
  ASSERT_EQ(heap.fields.size(), 9u);
  EXPECT_EQ(heap.fields.front().first, "arena");
  EXPECT_EQ(heap.fields.back().first, "keepcost");
}

TEST(PlatformTest, HostNameAndUserHomeAreTheSystemsOwn) {
  const Sys<std::string> name = HostName();
  ASSERT_EQ(name.err, 0);
  utsname uts{};
  ASSERT_EQ(::uname(&uts), 0);
  EXPECT_EQ(name.value, uts.nodename);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(UserHome(), pw->pw_dir);
}

}  // namespace
}  // namespace mesh::sys
