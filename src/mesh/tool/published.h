// A value that start-up publishes whole and every call reads: the bindings of a component.
//
// A reader sees the old value or the new one, never a mix. While nothing new is published, a read
// costs one atomic load and a lock of the thread's own weak handle: each thread keeps a handle of
// the last value it read and takes the published one again only after a Store, so that readers on
// many threads do not meet on the lock that an atomic shared pointer takes. The handle keeps
// nothing alive: a value replaced lives only as long as those who took it hold it.
//
// Thread-safe: Store and Load from any task. REQUIRES: a Published outlives every thread that
// reads it (make it once and never destroy it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "mesh/dsa/kept.h"

namespace mesh::tool {

template <class T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> first) : value_(std::move(first)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<const T> Load() const {
    struct LastLoad {
      const Published* from = nullptr;
      uint64_t generation = 0;
      std::weak_ptr<const T> value;
    };
    LastLoad* kept = dsa::ThreadKept<LastLoad>();
    if (!kept) return value_.load();
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (kept->from == this && kept->generation == generation) {
      if (std::shared_ptr<const T> value = kept->value.lock()) return value;
    }
    std::shared_ptr<const T> value = value_.load();
    kept->value = value;
    kept->from = this;
    kept->generation = generation;
    return value;
  }

  void Store(std::shared_ptr<const T> value) {
    value_.store(std::move(value));
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
  // Counts the stores: a thread whose kept value is of an older count takes the value again.
  std::atomic<uint64_t> generation_{0};
};

}  // namespace mesh::tool
