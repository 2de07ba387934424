// Tests of the rooms of large strings kept between uses.
#include "mesh/tool/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support.h"

namespace mesh::tool {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

// Gives back a string of bytes bytes of c through a lease of pool.
void Fill(RoomPool& pool, size_t bytes, char c) {
  RoomPool::Lease lease = pool.Take(bytes);
  lease.Text().assign(bytes, c);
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
  Fill(pool, 4 * kMiB, 'a');
  Fill(pool, 2 * kMiB, 'b');
  Fill(pool, 3 * kMiB, 'c');
  RoomPool::Lease lease = pool.Take(2 * kMiB + 1);
  EXPECT_GE(lease.Text().capacity(), 3 * kMiB);
  EXPECT_LT(lease.Text().capacity(), 4 * kMiB);
  // None large enough: a new string, the kept rooms stay.
  RoomPool::Lease fresh = pool.Take(5 * kMiB);
  EXPECT_LT(fresh.Text().capacity(), kMiB);
  EXPECT_GE(pool.Kept(), 6 * kMiB);
}

TEST(RoomPoolTest, KeepsWithinItsLimit) {
  struct Case {
    const char* name;
    uint64_t limit;
    size_t first, second;
    uint64_t kept_least, kept_most;  // room kept after both were given back
  };
  const Case cases[] = {
      {"both fit", 8 * kMiB, 2 * kMiB, 2 * kMiB, 4 * kMiB, 5 * kMiB},
      {"the newer replaces the older", 3 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB, 3 * kMiB},
      {"a room past the limit is freed", 3 * kMiB, 2 * kMiB, 4 * kMiB, 2 * kMiB, 3 * kMiB},
      {"small rooms are not kept", 8 * kMiB, kMiB / 2, kMiB / 4, 0, 0},
      {"a limit of 0 keeps nothing", 0, 2 * kMiB, 2 * kMiB, 0, 0},
  };
  for (const Case& c : cases) {
    RoomPool pool(c.limit, 1h, false);
    Fill(pool, c.first, 'a');
    Fill(pool, c.second, 'b');
    EXPECT_GE(pool.Kept(), c.kept_least) << c.name;
    EXPECT_LE(pool.Kept(), c.kept_most) << c.name;
    EXPECT_LE(pool.Kept(), c.limit) << c.name;
  }
}

TEST(RoomPoolTest, IdleRoomsAreFreed) {
  RoomPool pool(8 * kMiB, 1h, false);
  Fill(pool, 2 * kMiB, 'a');
  const auto now = RoomPool::Clock::now();
  pool.Sweep(now);
  EXPECT_EQ(pool.Kept(), 2 * kMiB);
  pool.Sweep(now + 2h);
  EXPECT_EQ(pool.Kept(), 0u);
}

TEST(RoomPoolTest, SweeperFreesIdleRooms) {
  RoomPool pool(8 * kMiB, 1ms);
  Fill(pool, 2 * kMiB, 'a');
  EXPECT_TRUE(Eventually([&] { return pool.Kept() == 0; }));
}

}  // namespace
}  // namespace mesh::tool
