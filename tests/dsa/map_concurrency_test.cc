#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "mesh/dsa/map.h"

namespace mesh::dsa {
namespace {

using Value = std::shared_ptr<int>;

// Many tasks mutate one map at once; Size always equals the distinct keys left.
TEST(ConcurrentMapConcurrencyTest, SizeMatchesDistinctKeys) {
  auto m = NewStringMap<Value>();
  constexpr int kThreads = 16;
  constexpr int kKeys = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "k" + std::to_string((i * 7 + t) % kKeys);
        switch ((i + t) % 7) {
          case 0:
            m->Put(key, std::make_shared<int>(i));
            break;
          case 1:
            m->Remove(key);
            break;
          case 2:
            (void)m->Pop(key);
            break;
          case 3:
            m->PutIfy(key, [](const std::string&) { return std::make_shared<int>(1); });
            break;
          case 4:
            (void)m->PutIfe(key, [](const std::string&) {
              return cause::Result<Value>{std::make_shared<int>(2), {}};
            });
            break;
          case 5:
            m->PutIfa(key, std::make_shared<int>(3));
            break;
          case 6:
            m->RemoveIfy(key, [](const std::string&, const Value&, bool found) { return found; });
            break;
        }
        (void)m->Get(key);
        m->ForEach([](const std::string&, const Value&) {});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> keys;
  for (const auto& k : m->Keys()) keys.insert(k);
  EXPECT_EQ(m->Size(), static_cast<int64_t>(keys.size()));
  EXPECT_EQ(m->Entries().size(), keys.size());
}

// Many tasks change one map at once through every writing operation; no change may be lost. The
// counters are updated under contention (every task adds to every counter), the own keys make the
// tables grow while that goes on, and all keys also share one shard, where a write without its
// lock corrupts the table even in a build without ThreadSanitizer.
TEST(ConcurrentMapConcurrencyTest, NoChangeIsLost) {
  using Counters = ConcurrentMap<std::string, int64_t>;
  const std::pair<const char*, Counters::Sharding> shardings[] = {
      {"spread", &StringSharding}, {"one shard", [](const std::string&) -> uint32_t { return 7; }}};
  for (const auto& [what, sharding] : shardings) {
    SCOPED_TRACE(what);
    Counters m(sharding);
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    constexpr int kCounters = 16;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready++;
        while (ready.load() < kThreads) std::this_thread::yield();  // start together
        const std::string own = "t" + std::to_string(t) + "-";
        for (int i = 0; i < kRounds; ++i) {
          (void)m.Update("c" + std::to_string(i % kCounters), [](const std::string&, const int64_t& v) {
            return cause::Result<int64_t>{v + 1, {}};
          });
          switch (i % 4) {
            case 0:
              m.Put(own + std::to_string(i), i);
              break;
            case 1:
              m.PutIfa(own + std::to_string(i), i);
              break;
            case 2:
              m.PutIfy(own + std::to_string(i), [i](const std::string&) { return int64_t{i}; });
              break;
            case 3:
              (void)m.PutIfe(own + std::to_string(i), [i](const std::string&) {
                return cause::Result<int64_t>{i, {}};
              });
              break;
          }
          // Half of the own keys go again: one by Pop, one by Remove, one by RemoveIfy.
          if (i % 2 == 1) {
            const std::string gone = own + std::to_string(i - 1);
            switch (i % 6) {
              case 1:
                EXPECT_EQ(m.Pop(gone), (std::pair<int64_t, bool>{i - 1, true}));
                break;
              case 3:
                m.Remove(gone);
                break;
              case 5:
                EXPECT_TRUE(
                    m.RemoveIfy(gone, [](const std::string&, const int64_t&, bool found) { return found; }));
                break;
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int c = 0; c < kCounters; ++c) {
      EXPECT_EQ(m.Get("c" + std::to_string(c)),
                (std::pair<int64_t, bool>{kThreads * kRounds / kCounters, true}))
          << c;
    }
    int wrong = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kRounds; ++i) {
        const auto [value, found] = m.Get("t" + std::to_string(t) + "-" + std::to_string(i));
        if (found != (i % 2 == 1) || (found && value != i)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(m.Size(), kCounters + kThreads * kRounds / 2);
    EXPECT_EQ(m.Keys().size(), static_cast<size_t>(m.Size()));
  }
}

// Keys under concurrent additions returns every key present before the call.
TEST(ConcurrentMapConcurrencyTest, KeysSeesEarlierKeysWhileOthersAdd) {
  auto m = NewStringMap<Value>();
  for (int i = 0; i < 1000; ++i) m->Put("base" + std::to_string(i), std::make_shared<int>(i));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) m->Put("new" + std::to_string(i % 5000), std::make_shared<int>(i));
  });
  for (int round = 0; round < 20; ++round) {
    std::set<std::string> seen;
    for (const auto& k : m->Keys()) seen.insert(k);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(seen.count("base" + std::to_string(i)));
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace mesh::dsa
