// Tests of snowflake ids, trace ids and span ids.
#include "mesh/tool/id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mesh/tool/settings.h"

namespace mesh::tool {
namespace {

// Takes ids apart to check the generator: the low 12 bits are the step, the next 10 the node and
// the rest the time, so time 100, node 7, step 5 is 100 * 2^22 + 7 * 4096 + 5 = 419459077. A clock
// set by the test drives the step and time changes exactly, and real clocks serve the range,
// thread and text checks. Trace ids and span ids, which are texts, are checked last.
int64_t TimeOf(ID id) { return id >> 22; }
int64_t NodeOf(ID id) { return (id >> 12) & 1023; }
int64_t StepOf(ID id) { return id & 4095; }

TEST(NodeTest, NodeNumberRange) {
  for (int64_t bad : {int64_t{-1}, int64_t{1024}}) {
    auto made = NewNode(bad);
    ASSERT_TRUE(made.err) << bad;
    EXPECT_EQ(made.err.Text(), "Node number must be between 0 and 1023");
    EXPECT_EQ(made.value, nullptr);
  }
  for (int64_t good : {int64_t{0}, int64_t{1023}}) {
    auto made = NewNode(good);
    ASSERT_FALSE(made.err) << good;
    EXPECT_EQ(NodeOf(made.value->Generate()), good);
  }
}

TEST(NodeTest, IdsCarryMillisecondsSinceEpoch) {
  auto node = NewNode(5).value;
  const ID id = node->Generate();
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The time field counts from Epoch, so adding it gives Unix milliseconds; the test's own clocks
  // below fill the field directly.
  EXPECT_NEAR(static_cast<double>(TimeOf(id) + Epoch), static_cast<double>(now), 1000.0);
  EXPECT_GT(id, 0);
}

TEST(NodeTest, StepWrapsIntoNextMillisecond) {
  int64_t ms = 100;
  int calls = 0;
  // The clock stands still until the generator has asked it 4100 times.
  auto node = NewNodeWithClockForTest(7, [&] { return ++calls > 4100 ? ms + 1 : ms; }).value;
  ID last = 0;
  for (int i = 0; i < 4096; ++i) {
    last = node->Generate();
    EXPECT_EQ(TimeOf(last), 100);
    EXPECT_EQ(StepOf(last), i);
  }
  const ID next = node->Generate();
  EXPECT_EQ(TimeOf(next), 101);
  EXPECT_EQ(StepOf(next), 0);
  EXPECT_EQ(NodeOf(next), 7);
  EXPECT_GT(next, last);
}

TEST(NodeTest, NewMillisecondStartsAtStepZero) {
  int64_t ms = 10;
  auto node = NewNodeWithClockForTest(1, [&] { return ms; }).value;
  node->Generate();
  EXPECT_EQ(StepOf(node->Generate()), 1);
  ms = 11;
  const ID id = node->Generate();
  EXPECT_EQ(TimeOf(id), 11);
  EXPECT_EQ(StepOf(id), 0);
}

TEST(NodeTest, ConcurrentIdsAreDistinctAndIncreasingPerCaller) {
  auto node = NewNode(3).value;
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<ID>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, sized beforehand, so the node is all they share.
      // The 40000 ids need at least 10 different milliseconds, at 4096 steps each.
      for (int i = 0; i < kEach; ++i) got[t].push_back(node->Generate());
    });
  }
  for (auto& th : threads) th.join();
  std::set<ID> all;
  for (const auto& ids : got) {
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_GT(ids[i], ids[i - 1]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(IdTest, NextIdIsDecimalAndIncreasing) {
  const std::string a = NextID(), b = NextID();
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
  // Compared as numbers, since text order would put "10" before "9".
  EXPECT_LT(std::stoll(a), std::stoll(b));
}

TEST(IdTest, TraceIdIsAddressPrefixAndId) {
  const std::string trace = NewTraceId();
  const std::string hex = IPHex();
  ASSERT_EQ(hex.size(), 8u);
  ASSERT_EQ(trace.substr(0, 8), hex);
  const std::string rest = trace.substr(8);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.find_first_not_of("0123456789"), std::string::npos) << trace;
  EXPECT_GT(std::stoll(rest), 0);
}

TEST(IdTest, SpanIds) {
  EXPECT_EQ(NewSpanId("", 1), "0");
  EXPECT_EQ(NewSpanId("0", 1), "0.1");
  EXPECT_EQ(NewSpanId("0", 2), "0.2");
  EXPECT_EQ(NewSpanId("0.2", 1), "0.2.1");
  // The limit is on the parent's length, not the result's: 255 characters still grow to 257, while
  // a parent of 256 starts over at "0".
  const std::string at_limit(255, '1');
  EXPECT_EQ(NewSpanId(at_limit, 3), at_limit + ".3");
  EXPECT_EQ(NewSpanId(std::string(256, '1'), 3), "0");
}

}  // namespace
}  // namespace mesh::tool
