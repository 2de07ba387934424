// Hashes that spread map keys over shards.
#include "mesh/dsa/hash.h"

#include <functional>

namespace mesh::dsa {

uint32_t AnyHash(const AnyKey& key) {
  if (!key.IsPointer()) return FNV32Hash("");
  if (key.Pointer() == nullptr) return FNV32Hash("<" + key.TypeName() + " Value>");
  // Mix the address so that aligned objects spread over every shard.
  uint64_t x = reinterpret_cast<uintptr_t>(key.Pointer());
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

size_t AnyKey::LocalHash() const {
  size_t h = std::hash<std::type_index>()(type_);
  h ^= std::hash<const void*>()(ptr_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>()(value_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace mesh::dsa
