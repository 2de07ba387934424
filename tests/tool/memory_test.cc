// Tests of the memory budget of the calls in flight and of the rooms of large strings kept between
// uses.
#include "mesh/tool/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../types/capture.h"
#include "support.h"

namespace mesh::tool {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

using Outcome = MemoryBudget::Outcome;

// A charge tried on a budget of 1000 bytes with a share of 600, beside a charge of other calls
// (of another peer) and one of the same peer.
TEST(MemoryBudgetTest, TriedChargesKeepWithinTheBudgetAndTheShare) {
  struct Case {
    const char* name;
    uint64_t others, same_peer, own;  // held before
    uint64_t bytes;
    Outcome outcome;
  };
  const Case cases[] = {
      {"fits", 0, 0, 0, 600, Outcome::kTaken},
      {"fits beside others", 400, 0, 0, 600, Outcome::kTaken},
      {"past the budget", 401, 0, 0, 600, Outcome::kBusy},
      {"alone past the budget is never taken", 0, 0, 0, 1001, Outcome::kTooLarge},
      {"alone past the share", 0, 0, 0, 601, Outcome::kTooLarge},
      {"with its own past the share", 0, 0, 300, 301, Outcome::kTooLarge},
      {"the peer's others past the share", 0, 300, 0, 301, Outcome::kBusy},
      {"the peer's others within the share", 0, 300, 0, 300, Outcome::kTaken},
  };
  for (const Case& c : cases) {
    MemoryBudget budget(1000, "B", MemoryBudget::kTrimAfter, 600, "S");
    MemoryBudget::Charge others = budget.Open("192.0.2.2");
    ASSERT_EQ(others.Try(c.others), Outcome::kTaken) << c.name;
    MemoryBudget::Charge same = budget.Open("192.0.2.1");
    ASSERT_EQ(same.Try(c.same_peer), Outcome::kTaken) << c.name;
    MemoryBudget::Charge charge = budget.Open("192.0.2.1");
    ASSERT_EQ(charge.Try(c.own), Outcome::kTaken) << c.name;
    EXPECT_EQ(charge.Try(c.bytes), c.outcome) << c.name;
    const uint64_t taken = c.outcome == Outcome::kTaken ? c.bytes : 0;
    EXPECT_EQ(charge.Bytes(), c.own + taken) << c.name;
    EXPECT_EQ(budget.InFlight(), c.others + c.same_peer + c.own + taken) << c.name;
    EXPECT_EQ(budget.HeldBy("192.0.2.1"), c.same_peer + c.own + taken) << c.name;
    EXPECT_EQ(budget.Refused(), c.outcome == Outcome::kTaken ? 0u : 1u) << c.name;
  }
}

// A message held whole already is taken when it is alone in flight, whatever its size; beside
// another call it is refused.
TEST(MemoryBudgetTest, AnAddedCallAloneInFlightIsTaken) {
  MemoryBudget budget(1000, "B");
  MemoryBudget::Charge alone = budget.Open();
  EXPECT_TRUE(alone.Add(5000));
  EXPECT_EQ(budget.InFlight(), 5000u);
  MemoryBudget::Charge other = budget.Open();
  EXPECT_FALSE(other.Add(1));
  alone.Release();
  EXPECT_TRUE(other.Add(1000));
  EXPECT_TRUE(other.Add(1)) << "alone in flight, it grows past the budget";
  EXPECT_EQ(budget.InFlight(), 1001u);
}

// Parts given back leave the charge open; the release gives back the rest, to the peer as well.
TEST(MemoryBudgetTest, ReturnedBytesGoBackToTheBudgetAndThePeer) {
  MemoryBudget budget(1000, "B", MemoryBudget::kTrimAfter, 500, "S");
  MemoryBudget::Charge charge = budget.Open("192.0.2.1");
  ASSERT_EQ(charge.Try(500), Outcome::kTaken);
  EXPECT_EQ(charge.Try(1), Outcome::kTooLarge);
  charge.Return(200);
  EXPECT_EQ(charge.Bytes(), 300u);
  EXPECT_EQ(budget.HeldBy("192.0.2.1"), 300u);
  EXPECT_EQ(charge.Try(200), Outcome::kTaken);
  charge.Return(5000);
  EXPECT_EQ(charge.Bytes(), 0u);
  EXPECT_EQ(budget.InFlight(), 0u);
  ASSERT_EQ(charge.Try(100), Outcome::kTaken);
  MemoryBudget::Charge moved = std::move(charge);
  moved.Release();
  EXPECT_EQ(budget.InFlight(), 0u);
  EXPECT_EQ(budget.HeldBy("192.0.2.1"), 0u);
}

// A line expected in the log: its level's tag, a part of its text and how many lines hold it.
struct Line {
  const char* tag;
  const char* text;
  int count;
};

void ExpectLines(types::Capture& capture, const std::vector<Line>& lines) {
  for (const Line& line : lines)
    EXPECT_EQ(capture.CountAt(line.tag, line.text), line.count) << line.text << "\n" << capture.Text();
}

// Two episodes of refusals, each told when it begins, with the sizes in their places, and when it
// ends, with its own count.
TEST(MemoryBudgetTest, EachEpisodeIsToldOnceWithItsSizesAndCount) {
  types::Capture capture;
  MemoryBudget budget(1000, "MESH_B");
  for (const uint64_t refused : {2, 1}) {
    MemoryBudget::Charge held = budget.Open();
    ASSERT_TRUE(held.Add(700));
    for (uint64_t i = 0; i < refused; ++i) {
      MemoryBudget::Charge other = budget.Open();
      EXPECT_FALSE(other.Add(301 + i));
    }
  }
  ExpectLines(capture,
              {
                  {"WRN", "Memory of the calls in flight at ", 2},
                  {"WRN",
                   "Memory of the calls in flight at 700 of 1000 bytes (MESH_B): refusing a call of 301 "
                   "bytes, and others, until the calls in flight end",
                   2},
                  {"INF", "Memory of the calls in flight back to none: 2 calls were refused", 1},
                  {"INF", "Memory of the calls in flight back to none: 1 calls were refused", 1},
              });
}

// A peer past its share is told once when it is first refused and once when it holds half its
// share again; the others' calls go on meanwhile.
TEST(MemoryBudgetTest, APeerPastItsShareIsToldOncePerEpisode) {
  types::Capture capture;
  MemoryBudget budget(1000, "MESH_B", MemoryBudget::kTrimAfter, 400, "MESH_S");
  MemoryBudget::Charge first = budget.Open("192.0.2.1");
  MemoryBudget::Charge second = budget.Open("192.0.2.1");
  ASSERT_EQ(first.Try(250), Outcome::kTaken);
  ASSERT_EQ(second.Try(100), Outcome::kTaken);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second.Try(100), Outcome::kBusy);
  MemoryBudget::Charge other = budget.Open("192.0.2.2");
  EXPECT_EQ(other.Try(400), Outcome::kTaken);
  second.Return(100);  // 250 held: still past half
  first.Release();     // 0 held
  EXPECT_EQ(second.Try(300), Outcome::kTaken);
  ExpectLines(capture,
              {
                  {"WRN",
                   "Memory of the calls in flight: peer 192.0.2.1 holds 350 bytes, past its share of 400 "
                   "with 100 more (MESH_S): refusing its calls until it holds 200",
                   1},
                  {"WRN", "refusing its calls", 1},
                  {"INF", "peer 192.0.2.1 back under half its share; 3 of its calls were refused", 1},
              });
}

// A lease of a new room of pool (none of the kept ones) holding bytes bytes of c.
RoomPool::Lease Hold(RoomPool& pool, size_t bytes, char c) {
  RoomPool::Lease lease = pool.Take(SIZE_MAX);
  lease.Text().assign(bytes, c);
  return lease;
}

TEST(RoomPoolTest, TakenRoomIsReusedEmpty) {
  RoomPool pool(8 * kMiB, 1h, false);
  const char* data = nullptr;
  {
    RoomPool::Lease lease = pool.Take(2 * kMiB);
    lease.Text().assign(2 * kMiB, 'a');
    data = lease.Text().data();
  }
  EXPECT_EQ(pool.Kept(), 2 * kMiB);
  RoomPool::Lease again = pool.Take(kMiB);
  // The same memory, without what the last use left in it.
  EXPECT_EQ(again.Text().data(), data);
  EXPECT_TRUE(again.Text().empty());
  EXPECT_GE(again.Text().capacity(), 2 * kMiB);
  EXPECT_EQ(pool.Kept(), 0u);
  again.Text() += "xyz";
  EXPECT_EQ(again.Text(), "xyz");
}

TEST(RoomPoolTest, TakesTheSmallestRoomLargeEnough) {
  RoomPool pool(16 * kMiB, 1h, false);
  {
    RoomPool::Lease a = Hold(pool, 4 * kMiB, 'a');
    RoomPool::Lease b = Hold(pool, 2 * kMiB, 'b');
    RoomPool::Lease c = Hold(pool, 3 * kMiB, 'c');
  }
  EXPECT_EQ(pool.Kept(), 9 * kMiB);
  RoomPool::Lease lease = pool.Take(2 * kMiB + 1);
  EXPECT_EQ(lease.Text().capacity(), 3 * kMiB);
  // None large enough: a new string, the kept rooms stay.
  RoomPool::Lease fresh = pool.Take(5 * kMiB);
  EXPECT_LT(fresh.Text().capacity(), kMiB);
  EXPECT_EQ(pool.Kept(), 6 * kMiB);
}

TEST(RoomPoolTest, KeepsWithinItsLimit) {
  struct Case {
    const char* name;
    uint64_t limit;
    size_t first, second;  // given back in this order
    uint64_t kept;         // room kept after both were given back
  };
  const Case cases[] = {
      {"both fit", 8 * kMiB, 2 * kMiB, 2 * kMiB, 4 * kMiB},
      {"the newer replaces the older", 3 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB},
      {"a room past the limit is freed", 3 * kMiB, 2 * kMiB, 4 * kMiB, 2 * kMiB},
      {"small rooms are not kept", 8 * kMiB, kMiB / 2, kMiB / 4, 0},
      {"a limit of 0 keeps nothing", 0, 2 * kMiB, 2 * kMiB, 0},
  };
  for (const Case& c : cases) {
    RoomPool pool(c.limit, 1h, false);
    {
      RoomPool::Lease second = Hold(pool, c.second, 'b');
      RoomPool::Lease first = Hold(pool, c.first, 'a');
    }
    EXPECT_EQ(pool.Kept(), c.kept) << c.name;
    EXPECT_LE(pool.Kept(), c.limit) << c.name;
  }
}

TEST(RoomPoolTest, IdleRoomsAreFreed) {
  RoomPool pool(8 * kMiB, 1h, false);
  { RoomPool::Lease a = Hold(pool, 2 * kMiB, 'a'); }
  const auto now = RoomPool::Clock::now();
  pool.Sweep(now);
  EXPECT_EQ(pool.Kept(), 2 * kMiB);
  pool.Sweep(now + 2h);
  EXPECT_EQ(pool.Kept(), 0u);
}

TEST(RoomPoolTest, SweeperFreesIdleRooms) {
  RoomPool pool(8 * kMiB, 1ms);
  { RoomPool::Lease a = Hold(pool, 2 * kMiB, 'a'); }
  EXPECT_TRUE(Eventually([&] { return pool.Kept() == 0; }));
}

}  // namespace
}  // namespace mesh::tool
