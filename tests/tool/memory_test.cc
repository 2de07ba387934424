// Tests of the rooms of large strings kept between uses.
#include "mesh/tool/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support.h"

namespace mesh::tool {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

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
