// Recognising the PostgreSQL SSL request that a PostgreSQL client sends before its TLS handshake.
//
// A PostgreSQL client that wants TLS first sends the 8-byte SSLRequest message (length 8, request
// code 80877103) and waits for one byte: "S" accepts, after which the client starts TLS. The
// gateway answers the request itself and then handles the connection like any TLS client.
// Detection looks only at the bytes already received, so a client that is not PostgreSQL is never
// kept waiting for bytes it has not sent.
//
// Thread-safe: pure functions and constants.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace mesh::boost {

// The SSLRequest message: 00 00 00 08 04 D2 16 2F.
inline constexpr std::array<uint8_t, 8> PostgresStartTLSMsg = {0x00, 0x00, 0x00, 0x08,
                                                               0x04, 0xD2, 0x16, 0x2F};
// The answer that accepts TLS.
inline constexpr uint8_t PostgresStartTLSReply = 'S';

enum class PostgresMatch {
  kNo,    // the first bytes differ from the request
  kMore,  // the bytes so far are a proper prefix of the request: wait for the next byte
  kYes,   // the connection opens with the whole request
};

// Matches the first bytes of a connection (any number; only the first 8 are looked at).
PostgresMatch MatchPostgres(std::span<const uint8_t> bytes);

}  // namespace mesh::boost
