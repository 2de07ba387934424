// The memory budget charged from many threads at once, for a few peers: it never holds more than
// its limit, no peer more than its share, and everything comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "mesh/tool/memory.h"

namespace mesh::tool {
namespace {

// Eight threads open charges for three peers, try four pieces, give some back and let the charge
// end, while a watcher samples the highest totals. The three shares add up to 1228800 bytes, more
// than the limit of 1048576, so both bounds can come into play.
TEST(MemoryBudgetConcurrencyTest, ChargesFromManyThreadsKeepWithinTheLimitAndTheShares) {
  constexpr uint64_t kLimit = 1 << 20, kShare = 400 << 10;
  MemoryBudget budget(kLimit, "B", MemoryBudget::kTrimAfter, kShare, "S");
  const std::vector<std::string> peers = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> most{0}, most_peer{0};
  std::thread watcher([&] {
    while (!done.load()) {
      // Only the watcher writes these maxima, so a separate load and store lose nothing.
      most = std::max(most.load(), budget.InFlight());
      for (const std::string& peer : peers) most_peer = std::max(most_peer.load(), budget.HeldBy(peer));
    }
  });
  std::vector<std::thread> threads;
  std::atomic<uint64_t> taken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint64_t x = 88172645463325252u + static_cast<uint64_t>(t);
      for (int i = 0; i < 2000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        MemoryBudget::Charge charge = budget.Open(peers[x % peers.size()]);
        for (int piece = 0; piece < 4; ++piece) {
          if (charge.Try((x >> (8 * piece)) % (64 << 10)) == MemoryBudget::Outcome::kTaken) ++taken;
        }
        // This may exceed what the charge holds, which must then give back no more than that.
        charge.Return(x % (32 << 10));
        // The moved charge ends at once; the bytes must come back once, not again when the emptied
        // charge ends.
        if (i % 2) MemoryBudget::Charge moved = std::move(charge);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  watcher.join();
  EXPECT_GT(taken.load(), 0u);
  EXPECT_LE(most.load(), kLimit);
  EXPECT_LE(most_peer.load(), kShare);
  EXPECT_EQ(budget.InFlight(), 0u);
  for (const std::string& peer : peers) EXPECT_EQ(budget.HeldBy(peer), 0u) << peer;
}

}  // namespace
}  // namespace mesh::tool
