// Recognising the PostgreSQL SSL request.
#include "mesh/boost/postgres.h"

#include <algorithm>

namespace mesh::boost {

// Compares only the bytes that have arrived, up to eight: empty input or 00 00 gives kMore, while
// a first byte of 0x16 gives kNo at once.
PostgresMatch MatchPostgres(std::span<const uint8_t> bytes) {
  const size_t n = std::min(bytes.size(), PostgresStartTLSMsg.size());
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                  PostgresStartTLSMsg.begin())) {
    return PostgresMatch::kNo;
  }
  return n == PostgresStartTLSMsg.size() ? PostgresMatch::kYes : PostgresMatch::kMore;
}

}  // namespace mesh::boost
