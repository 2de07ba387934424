// The random source of the tool folder: one generator per thread.
//
// Thread-safe: each thread draws from its own generator.
#pragma once

#include <cstdint>

namespace mesh::tool {

// A whole number drawn uniformly from 0 to n - 1; 0 when n is 0.
uint64_t Uniform(uint64_t n);

}  // namespace mesh::tool
