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
