// Tests of the gate that the listeners ask before they accept, under a low limit on open files.
#include "mesh/tool/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace mesh::tool {
namespace {

// Sets the soft limit on open files for its life.
class LowLimit {
 public:
  explicit LowLimit(int64_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(soft);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~LowLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// While the process has fewer descriptors than the reserve left under its limit, the gate pauses
// and says so once, with the count it found; once descriptors are given back it resumes and says
// so once.
TEST(AcceptGateTest, PausesShortOfTheReserveAndResumes) {
  const int64_t open = CountDescriptors().open;
  ASSERT_GT(open, 0);
  const int64_t limit = 2 * open + 64;
  LowLimit low(limit);
  const int64_t reserve = DescriptorReserve();
  ASSERT_GT(reserve, 0);
  ASSERT_LE(reserve, limit / 2);

  AcceptGate gate("127.0.0.1:1");
  std::vector<int> taken;
  std::string warn;
  int warned = 0;
  while (static_cast<int64_t>(taken.size()) < limit) {
    const AcceptGate::Step step = gate.Before();
    if (!step.warn.empty()) ++warned, warn = step.warn;
    if (!step.accept) break;
    // What an accepted connection takes.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "the gate let the process reach its limit of " << limit;
    taken.push_back(fd);
  }
  // Paused with the reserve left, not at the limit.
  long long counted = -1, of = -1, kept = -1;
  ASSERT_EQ(std::sscanf(warn.c_str(),
                        "accept tcp 127.0.0.1:1: paused, %lld of %lld descriptors open, %lld kept in reserve",
                        &counted, &of, &kept),
            3)
      << warn;
  EXPECT_EQ(of, limit);
  EXPECT_EQ(kept, reserve);
  EXPECT_GE(counted, limit - reserve);
  EXPECT_LT(counted, limit - reserve / 2);
  EXPECT_EQ(CountDescriptors().open, counted);
  // Asked again while short, it stays paused and says nothing more.
  const AcceptGate::Step again = gate.Before();
  EXPECT_FALSE(again.accept);
  EXPECT_TRUE(again.warn.empty());

  for (const int fd : taken) ::close(fd);
  std::string info;
  EXPECT_TRUE(Eventually([&] {
    const AcceptGate::Step step = gate.Before();
    info += step.info;
    return step.accept;
  }));
  EXPECT_EQ(info.rfind("accept tcp 127.0.0.1:1: resumed, ", 0), 0u) << info;
  EXPECT_EQ(warned, 1);
}

}  // namespace
}  // namespace mesh::tool
