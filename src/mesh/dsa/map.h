// The sharded concurrent map: the one key-value table that the system shares between tasks.
//
// Keys spread over ShardCount (32) shards by a sharding function; each shard is a hash table
// guarded by a reader-writer lock of its own. Operations on one key take that key's shard lock
// once. Functions handed to the conditional operations (PutIfy, PutIfe, PutIfa, Update,
// RemoveIfy) run under the key's shard write lock, those handed to ForEach and FindAny under the
// read lock of the shard being walked: such a function must never call an operation of the same
// map (the locks are not re-entrant). The map stores the values it is handed and never copies the
// objects they refer to.
//
// Thread-safe: any task may call any operation at any time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/dsa/hash.h"

namespace mesh::dsa {

inline constexpr int ShardCount = 32;

template <class K, class V>
struct Entry {
  K Key;
  V Value;
};

// One shard: a table and the lock that guards it.
template <class K, class V>
struct MapEntries {
  std::unordered_map<K, V> items;
  mutable std::shared_mutex lock;
};

template <class K, class V>
class Map {
 public:
  using Factory = std::function<V(const K&)>;
  using FallibleFactory = std::function<cause::Result<V>(const K&)>;
  using Updater = std::function<cause::Result<V>(const K&, const V&)>;
  using RemovePredicate = std::function<bool(const K&, const V&, bool found)>;
  using Visitor = std::function<void(const K&, const V&)>;
  using Predicate = std::function<bool(const K&, const V&)>;

  virtual ~Map() = default;
  virtual void Clear() = 0;
  virtual std::vector<Entry<K, V>> Entries() const = 0;
  virtual bool Exist(const K& key) const = 0;
  virtual V FindAny(const Predicate& p) const = 0;
  virtual void ForEach(const Visitor& f) const = 0;
  virtual std::pair<V, bool> Get(const K& key) const = 0;
  virtual bool IsEmpty() const = 0;
  virtual std::vector<K> Keys() const = 0;
  virtual std::pair<V, bool> Pop(const K& key) = 0;
  virtual void Put(const K& key, V value) = 0;
  virtual V PutIfa(const K& key, V value) = 0;
  virtual cause::Result<V> PutIfe(const K& key, const FallibleFactory& f) = 0;
  virtual V PutIfy(const K& key, const Factory& f) = 0;
  virtual void Remove(const K& key) = 0;
  virtual bool RemoveIfy(const K& key, const RemovePredicate& p) = 0;
  virtual int64_t Size() const = 0;
  virtual cause::Result<V> Update(const K& key, const Updater& f) = 0;
  virtual std::vector<V> Values() const = 0;
};

template <class K, class V>
class ConcurrentMap final : public Map<K, V> {
 public:
  using Sharding = uint32_t (*)(const K&);
  using Base = Map<K, V>;
  using Queue = std::vector<Entry<K, V>>;

  explicit ConcurrentMap(Sharding sharding) : sharding_(sharding) {
    for (auto& s : shards_) s = std::make_unique<MapEntries<K, V>>();
  }

  // The shard that holds or would hold the key.
  MapEntries<K, V>& GetEntry(const K& key) const {
    return *shards_[sharding_(key) % static_cast<uint32_t>(ShardCount)];
  }

  std::pair<V, bool> Get(const K& key) const override {
    auto& s = GetEntry(key);
    std::shared_lock l(s.lock);
    auto it = s.items.find(key);
    if (it == s.items.end()) return {V{}, false};
    return {it->second, true};
  }

  bool Exist(const K& key) const override {
    auto& s = GetEntry(key);
    std::shared_lock l(s.lock);
    return s.items.count(key) != 0;
  }

  void Put(const K& key, V value) override {
    auto& s = GetEntry(key);
    std::unique_lock l(s.lock);
    s.items.insert_or_assign(key, std::move(value));
  }

  void Remove(const K& key) override {
    auto& s = GetEntry(key);
    std::unique_lock l(s.lock);
    s.items.erase(key);
  }

  std::pair<V, bool> Pop(const K& key) override {
    auto& s = GetEntry(key);
    std::unique_lock l(s.lock);
    auto it = s.items.find(key);
    if (it == s.items.end()) return {V{}, false};
    V v = std::move(it->second);
    s.items.erase(it);
    return {std::move(v), true};
  }

  V PutIfy(const K& key, const typename Base::Factory& f) override {
    auto& s = GetEntry(key);
    std::unique_lock l(s.lock);
    auto it = s.items.find(key);
    if (it != s.items.end()) return it->second;
    V v = f(key);
    s.items.emplace(key, v);
    return v;
  }

  cause::Result<V> PutIfe(const K& key, const typename Base::FallibleFactory& f) override {
    auto& s = GetEntry(key);
    std::unique_lock l(s.lock);
    auto it = s.items.find(key);
    if (it != s.items.end()) return {it->second, {}};
    cause::Result<V> r = f(key);
    if (!r.err) s.items.emplace(key, r.value);
    return r;
  }

  V PutIfa(const K& key, V value) override {
    auto& s = GetEntry(key);
    std::unique_lock l(s.lock);
    return s.items.try_emplace(key, std::move(value)).first->second;
  }

  cause::Result<V> Update(const K& key, const typename Base::Updater& f) override {
    auto& s = GetEntry(key);
    std::unique_lock l(s.lock);
    auto it = s.items.find(key);
    cause::Result<V> r = f(key, it == s.items.end() ? V{} : it->second);
    if (!r.err) s.items.insert_or_assign(key, r.value);
    return r;
  }

  bool RemoveIfy(const K& key, const typename Base::RemovePredicate& p) override {
    auto& s = GetEntry(key);
    std::unique_lock l(s.lock);
    auto it = s.items.find(key);
    bool found = it != s.items.end();
    bool remove = p(key, found ? it->second : V{}, found);
    if (remove && found) s.items.erase(it);
    return remove;
  }

  int64_t Size() const override {
    int64_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock l(s->lock);
      n += static_cast<int64_t>(s->items.size());
    }
    return n;
  }

  bool IsEmpty() const override { return Size() == 0; }

  // Shards 0 to 31 in order, each under its read lock while its entries are visited.
  void ForEach(const typename Base::Visitor& f) const override {
    for (const auto& s : shards_) {
      std::shared_lock l(s->lock);
      for (const auto& [k, v] : s->items) f(k, v);
    }
  }

  V FindAny(const typename Base::Predicate& p) const override {
    for (const auto& s : shards_) {
      std::shared_lock l(s->lock);
      for (const auto& [k, v] : s->items) {
        if (p(k, v)) return v;
      }
    }
    return V{};
  }

  std::vector<K> Keys() const override {
    std::vector<K> keys;
    keys.reserve(static_cast<size_t>(Size()));
    for (const auto& s : shards_) {
      std::shared_lock l(s->lock);
      for (const auto& [k, v] : s->items) keys.push_back(k);
    }
    return keys;
  }

  // One full queue per shard, queue i holding shard i's entries.
  std::vector<Queue> Snapshot() const {
    std::vector<Queue> queues(ShardCount);
    for (int i = 0; i < ShardCount; ++i) {
      std::shared_lock l(shards_[i]->lock);
      queues[i].reserve(shards_[i]->items.size());
      for (const auto& [k, v] : shards_[i]->items) queues[i].push_back({k, v});
    }
    return queues;
  }

  // Moves every entry of every queue into out; entries of one queue keep their order.
  static void Pip(std::vector<Queue> queues, Queue& out) {
    for (auto& q : queues) {
      for (auto& e : q) out.push_back(std::move(e));
    }
  }

  // Every entry, shard after shard.
  Queue IterBuffered() const {
    std::vector<Queue> queues = Snapshot();
    size_t total = 0;
    for (const auto& q : queues) total += q.size();
    Queue out;
    out.reserve(total);
    Pip(std::move(queues), out);
    return out;
  }

  std::vector<Entry<K, V>> Entries() const override { return IterBuffered(); }

  std::vector<V> Values() const override {
    std::vector<V> values;
    for (auto& e : IterBuffered()) values.push_back(std::move(e.Value));
    return values;
  }

  // Removes every key that one pass finds; entries added meanwhile may remain.
  void Clear() override {
    for (const auto& e : IterBuffered()) Remove(e.Key);
  }

 private:
  std::array<std::unique_ptr<MapEntries<K, V>>, ShardCount> shards_;
  const Sharding sharding_;
};

inline uint32_t StringSharding(const std::string& key) { return FNV32Hash(key); }
inline uint32_t AnySharding(const AnyKey& key) { return AnyHash(key); }

template <class K, class V>
std::shared_ptr<Map<K, V>> NewMap(typename ConcurrentMap<K, V>::Sharding sharding) {
  return std::make_shared<ConcurrentMap<K, V>>(sharding);
}

// A map of text keys, spread with FNV32Hash.
template <class V>
std::shared_ptr<ConcurrentMap<std::string, V>> NewStringMap() {
  return std::make_shared<ConcurrentMap<std::string, V>>(&StringSharding);
}

// A map of keys of any type, spread with AnyHash.
template <class V>
std::shared_ptr<ConcurrentMap<AnyKey, V>> NewAnyMap() {
  return std::make_shared<ConcurrentMap<AnyKey, V>>(&AnySharding);
}

}  // namespace mesh::dsa
