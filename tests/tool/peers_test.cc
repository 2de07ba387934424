// Tests of the share of a listener that one peer address may hold.
#include "mesh/tool/peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace mesh::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PeerLimitTest, PeerPastItsShareIsRefusedOthersAreNot) {
  PeerLimit limit("0.0.0.0:7300", 2);
  PeerHold a1 = limit.Take("10.0.0.1");
  PeerHold a2 = limit.Take("10.0.0.1");
  PeerHold a3 = limit.Take("10.0.0.1");
  PeerHold b1 = limit.Take("10.0.0.2");
  EXPECT_TRUE(a1);
  EXPECT_TRUE(a2);
  EXPECT_FALSE(a3);
  EXPECT_TRUE(b1);
  EXPECT_EQ(limit.Held("10.0.0.1"), 2);
  EXPECT_EQ(limit.Held("10.0.0.2"), 1);
  // A place given back is free again, and a refused hold gives back nothing.
  a1.Release();
  a3.Release();
  EXPECT_EQ(limit.Held("10.0.0.1"), 1);
  EXPECT_TRUE(limit.Take("10.0.0.1"));
  // Once every hold is gone the peer holds nothing.
  a2 = PeerHold();
  EXPECT_EQ(limit.Held("10.0.0.1"), 0);
}

TEST(PeerLimitTest, NoCapTakesEveryConnection) {
  PeerLimit limit("0.0.0.0:7205", 0);
  std::vector<PeerHold> holds;
  for (int i = 0; i < 1000; ++i) holds.push_back(limit.Take("10.0.0.1"));
  for (const PeerHold& hold : holds) EXPECT_TRUE(hold);
  EXPECT_EQ(limit.Held("10.0.0.1"), 0);  // nothing counted
}

TEST(PeerLimitTest, HoldsOutliveTheLimit) {
  PeerHold hold;
  {
    PeerLimit limit("0.0.0.0:7205", 1);
    hold = limit.Take("::1");
  }
  EXPECT_TRUE(hold);
  hold.Release();  // no use of the table after its limit is gone
  EXPECT_FALSE(hold);
}

// One warn line at the first refusal of an episode, one info line with the count at its end (the
// peer back to half its share), and the next episode is told again.
TEST(PeerLimitTest, EachEpisodeIsLoggedOnce) {
  PeerLimit limit("0.0.0.0:7300", 4);
  ::testing::internal::CaptureStdout();
  std::vector<PeerHold> holds;
  for (int i = 0; i < 4; ++i) holds.push_back(limit.Take("10.0.0.9"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limit.Take("10.0.0.9"));
  holds.pop_back();
  const std::string during = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(during.find("peer 10.0.0.9 holds 4 connections"),
            during.rfind("peer 10.0.0.9 holds 4 connections"));
  EXPECT_THAT(during, HasSubstr("accept tcp 0.0.0.0:7300: peer 10.0.0.9 holds 4 connections, its share"));
  EXPECT_THAT(during, Not(HasSubstr("back under")));
  ::testing::internal::CaptureStdout();
  holds.pop_back();  // 2 of 4: the episode ends
  holds.pop_back();
  const std::string after = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(after,
              HasSubstr("peer 10.0.0.9 back under its share of 4 connections; 3 connections were refused"));
  EXPECT_EQ(after.find("back under"), after.rfind("back under"));
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) holds.push_back(limit.Take("10.0.0.9"));
  EXPECT_FALSE(limit.Take("10.0.0.9"));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("peer 10.0.0.9 holds 4 connections"));
}

// Takes and releases from many threads keep the count exact.
TEST(PeerLimitTest, ConcurrentTakesNeverPassTheShare) {
  constexpr int kThreads = 8;
  PeerLimit limit("0.0.0.0:7204", 5);
  std::vector<std::thread> threads;
  std::vector<int> given(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        PeerHold hold = limit.Take("10.0.0.1");
        if (hold) ++given[t];
        EXPECT_LE(limit.Held("10.0.0.1"), 5);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(limit.Held("10.0.0.1"), 0);
  int total = 0;
  for (int g : given) total += g;
  EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace mesh::tool
