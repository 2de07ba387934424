// The random source of the tool folder.
#include "mesh/tool/random.h"

#include <random>

namespace mesh::tool {

uint64_t Uniform(uint64_t n) {
  if (n == 0) return 0;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
}

}  // namespace mesh::tool
