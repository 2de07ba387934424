/*
 * Checks the sharded concurrent map through its string-keyed and any-keyed forms, along with the
 * hashes that choose a shard. The expected shard numbers are the hash modulo 32, and the later
 * tests lean on them to predict walk order and snapshot positions. Each test builds its own map,
 * so no state passes between tests, but within one test the steps build on the entries left by
 * earlier ones. Values are shared pointers, which lets a test tell the same stored object from an
 * equal one.
 */
#include "mesh/dsa/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace mesh::dsa {
namespace {

using Value = std::shared_ptr<int>;
// Each call makes a new object, so two results of V(7) are unequal as pointers; tests dereference
// to compare numbers and compare pointers to prove identity.
std::shared_ptr<int> V(int v) { return std::make_shared<int>(v); }

TEST(FNV32HashTest, KnownValuesAndShards) {
  EXPECT_EQ(FNV32Hash("mesh-sys"), 0x83af50eau);
  EXPECT_EQ(FNV32Hash(""), 2166136261u);
  struct Row {
    const char* key;
    uint32_t shard;
  };
  const Row rows[] = {
      {"", 5},
      {"mesh-sys", 10},
      {"mesh-spi", 23},
      {"mesh-mpi", 25},
      {"grpc", 25},
      {"http", 21},
      {"json", 15},
      {"CONSUMER", 13},
      {"robust", 18},
      {"ISOLATE", 24},
      {"PROVIDER", 26},
      {"mesh.client.grpc.runtime", 3},
      {"mesh.client.http.runtime", 15},
      {"mesh.client.boost.runtime", 16},
      {"mesh.client.system.runtime", 20},
      {"mesh.client.mpc.runtime", 27},
      {"mesh.sidecar.runtime", 31},
      {"sidecar", 30},
  };
  // The shard is the low five bits of the hash: 0x83af50ea ends in 0xea, which leaves 10 for
  // "mesh-sys", and 2166136261 leaves 5 for the empty key.
  for (const Row& r : rows) EXPECT_EQ(FNV32Hash(r.key) % 32, r.shard) << r.key;
}

TEST(ConcurrentMapTest, EmptyMap) {
  auto m = NewStringMap<Value>();
  EXPECT_EQ(m->Size(), 0);
  EXPECT_TRUE(m->IsEmpty());
  EXPECT_TRUE(m->Keys().empty());
  EXPECT_TRUE(m->Values().empty());
  EXPECT_TRUE(m->Entries().empty());
  int calls = 0;
  m->ForEach([&](const std::string&, const Value&) { ++calls; });
  EXPECT_EQ(calls, 0);
  // The predicate accepts everything, so null can only mean that there was no entry to offer it.
  EXPECT_EQ(m->FindAny([](const std::string&, const Value&) { return true; }), nullptr);
  m->Clear();
  auto snap = m->Snapshot();
  // A snapshot has one element per shard even when nothing is stored; the assertion stops the test
  // before the loop could pass over too few.
  ASSERT_EQ(snap.size(), 32u);
  for (const auto& q : snap) EXPECT_TRUE(q.empty());
  EXPECT_TRUE(m->IterBuffered().empty());
}

TEST(ConcurrentMapTest, GetPutPopRemove) {
  auto m = NewStringMap<Value>();
  auto [missing, found] = m->Get("a");
  EXPECT_FALSE(found);
  EXPECT_EQ(missing, nullptr);
  auto [popped, had] = m->Pop("a");
  EXPECT_FALSE(had);
  EXPECT_EQ(popped, nullptr);
  // Neither lookup of the absent key may leave an entry behind.
  EXPECT_EQ(m->Size(), 0);

  Value one = V(1);
  m->Put("a", one);
  EXPECT_TRUE(m->Exist("a"));
  EXPECT_EQ(m->Get("a").first, one);  // the very object, not a copy
  m->Put("a", V(2));
  EXPECT_EQ(*m->Get("a").first, 2);
  auto [v, ok] = m->Pop("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(*v, 2);
  EXPECT_FALSE(m->Exist("a"));
  m->Put("b", V(3));
  m->Remove("b");
  // The second removal meets an absent key and must be harmless.
  m->Remove("b");
  EXPECT_TRUE(m->IsEmpty());
}

TEST(ConcurrentMapTest, ConditionalOperations) {
  auto m = NewStringMap<Value>();
  int calls = 0;
  auto factory = [&](const std::string&) {
    ++calls;
    return V(7);
  };
  Value first = m->PutIfy("k", factory);
  EXPECT_EQ(*first, 7);
  // Compares pointers: a second run of the factory would also give 7, but in another object.
  EXPECT_EQ(m->PutIfy("k", factory), first);
  EXPECT_EQ(calls, 1);

  // A failing factory stores nothing and hands back its value and error.
  Value failed = V(9);
  auto r = m->PutIfe("e", [&](const std::string&) {
    return cause::Result<Value>{failed, cause::Errorf("no")};
  });
  EXPECT_EQ(r.value, failed);
  EXPECT_EQ(r.err.As<cause::Cause>()->GetMessage(), "no");
  EXPECT_FALSE(m->Exist("e"));
  auto ok = m->PutIfe("e", [](const std::string&) { return cause::Result<Value>{V(10), {}}; });
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(*m->Get("e").first, 10);

  m->Put("a", V(1));
  // The present value wins and is returned; the offered 2 is dropped.
  EXPECT_EQ(*m->PutIfa("a", V(2)), 1);
  EXPECT_EQ(*m->Get("a").first, 1);

  // Update sees the empty value for an absent key; an error leaves the map unchanged.
  auto u = m->Update("n", [](const std::string&, const Value& cur) {
    return cause::Result<Value>{cur, cause::Errorf("x")};
  });
  EXPECT_TRUE(u.err);
  EXPECT_FALSE(m->Exist("n"));
  // The failed update stored nothing, so cur is null again and the result is 100, not an
  // increment.
  auto u2 = m->Update("n", [](const std::string&, const Value& cur) {
    return cause::Result<Value>{V(cur ? *cur + 1 : 100), {}};
  });
  EXPECT_FALSE(u2.err);
  EXPECT_EQ(*m->Get("n").first, 100);

  // Starts as true so that the later check for false proves the callback ran, even for an absent
  // key.
  bool saw_found = true;
  Value saw;
  // The result is the callback's verdict, not whether an entry was removed: it is true here
  // although "absent" was never stored.
  EXPECT_TRUE(m->RemoveIfy("absent", [&](const std::string&, const Value& v, bool f) {
    saw_found = f;
    saw = v;
    return true;
  }));
  EXPECT_FALSE(saw_found);
  EXPECT_EQ(saw, nullptr);
  EXPECT_FALSE(m->RemoveIfy("a", [](const std::string&, const Value&, bool) { return false; }));
  EXPECT_TRUE(m->Exist("a"));
  EXPECT_TRUE(m->RemoveIfy("a", [](const std::string&, const Value&, bool) { return true; }));
  EXPECT_FALSE(m->Exist("a"));
}

TEST(ConcurrentMapTest, WalksShardsInOrder) {
  auto m = NewStringMap<Value>();
  // "mesh.client.system.runtime" lives in shard 20, "mesh.client.grpc.runtime" in shard 3.
  m->Put("mesh.client.system.runtime", V(20));
  // Put second although its shard comes first, so a walk in insertion order would fail the check
  // below.
  m->Put("mesh.client.grpc.runtime", V(3));
  std::vector<std::string> order;
  m->ForEach([&](const std::string& k, const Value&) { order.push_back(k); });
  EXPECT_EQ(order, (std::vector<std::string>{"mesh.client.grpc.runtime", "mesh.client.system.runtime"}));
  EXPECT_EQ(*m->FindAny([](const std::string&, const Value&) { return true; }), 3);

  auto snap = m->Snapshot();
  // The index into the snapshot is the shard number.
  EXPECT_EQ(snap[3].size(), 1u);
  EXPECT_EQ(snap[20].size(), 1u);
  EXPECT_EQ(m->Entries().size(), 2u);
  auto keys = m->Keys();
  // Sorted first, so the check does not depend on the order in which Keys returns them.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"mesh.client.grpc.runtime", "mesh.client.system.runtime"}));
  m->Clear();
  EXPECT_TRUE(m->IsEmpty());
}

// The type name is part of the text hashed for a null pointer key, and the mutable field lets the
// test change an object already used as a key.
struct Thing {
  static constexpr std::string_view kTypeName = "dsa.Thing";
  int contents = 0;
};
struct Other {
  static constexpr std::string_view kTypeName = "dsa.Other";
};

TEST(AnyMapTest, KeyIdentity) {
  auto m = NewAnyMap<Value>();
  EXPECT_EQ(AnyHash(AnyKey::Value(42)) % 32, 5u);
  EXPECT_EQ(AnyHash(AnyKey::Value(std::string("text"))) % 32, 5u);
  EXPECT_EQ(AnyHash(AnyKey::Of<Thing>(nullptr)), FNV32Hash("<*dsa.Thing Value>"));

  // Two typed null pointers of one type are one key; of another type, another key.
  m->Put(AnyKey::Of<Thing>(nullptr), V(1));
  m->Put(AnyKey::Of<Thing>(nullptr), V(2));
  m->Put(AnyKey::Of<Other>(nullptr), V(3));
  // Three puts leave two entries, since the second replaced the value of the first.
  EXPECT_EQ(m->Size(), 2);
  EXPECT_EQ(*m->Get(AnyKey::Of<Thing>(nullptr)).first, 2);

  // A non-null pointer is its object, whatever the object holds.
  Thing t;
  m->Put(AnyKey::Of(&t), V(4));
  t.contents = 99;
  EXPECT_EQ(*m->Get(AnyKey::Of(&t)).first, 4);
  Thing u;
  // A second object of the same type has another address, so it is another key.
  EXPECT_FALSE(m->Exist(AnyKey::Of(&u)));

  // Values of different types are different keys even when they print alike.
  m->Put(AnyKey::Value(1), V(5));
  EXPECT_FALSE(m->Exist(AnyKey::Value(std::string("1"))));
}

}  // namespace
}  // namespace mesh::dsa
