// Reading the server name and the offered protocols out of a TLS ClientHello.
//
// The gateway routes a connection by the server name of its ClientHello before it terminates TLS,
// so the hello is parsed from bytes that have been received but not yet handed to the TLS
// library. The parser reads one TLS record (header and body) the way a TLS server reads the first
// record of a connection: record header, handshake header, version, random, session id, cipher
// suites, compression methods and extensions, with every length checked against what is there.
// Only a well-formed ClientHello that lies whole inside that first record yields a result; any
// other input yields an empty result, never a read past the input.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mesh::boost {

// A TLS record header: content type, two version bytes, two length bytes.
inline constexpr size_t kRecordHeaderSize = 5;
// The content type of a handshake record; a TLS client's first byte.
inline constexpr uint8_t kHandshakeRecord = 0x16;
// The first byte of an SSL 2 style hello.
inline constexpr uint8_t kSsl2Hello = 0x80;
// The largest body a record may have: 2^14 bytes of plaintext and the 2048 bytes of expansion a
// server tolerates. A longer first record is rejected without waiting for its bytes.
inline constexpr size_t kMaxRecordBody = 16384 + 2048;

// The body length that a record header announces. REQUIRES: header holds kRecordHeaderSize bytes.
size_t RecordBodyLength(std::span<const uint8_t> header);

// What a ClientHello offers.
struct HelloFields {
  // The one host_name of the server_name extension; empty when the hello names none.
  std::string server_name;
  // The protocols of the ALPN extension, in the client's order.
  std::vector<std::string> protos;
  // The record held a well-formed ClientHello.
  bool parsed = false;
};

// Parses the first record of a connection: header and exactly the body its length announces.
// Anything else (another record type, a body that is not one whole ClientHello, a malformed or
// repeated extension, more than one host_name, a host_name with a trailing dot) gives an empty
// result with parsed false.
HelloFields ParseClientHello(std::span<const uint8_t> record);

}  // namespace mesh::boost
