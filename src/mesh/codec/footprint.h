// What reading a body takes at its peak, per byte of the body, by the format that reads it: the
// estimate that the transports charge to the memory budget of the calls in flight
// (mesh/tool/memory.h) before they take a body in.
//
// The figures are the peak resident memory of one mesh call per byte of its body (the body
// itself, its copy as text and what decoding it builds), measured on the daemon with the shapes
// that cost each format most (bench/memory_load.py makes them: maps of many short keys, long
// lists of short items), rounded up: JSON 38, MessagePack 65, TOML 37, form 14, XML 16, YAML 1.
// Protocol Buffers and multipart bodies are estimates. A format not named here costs as the
// dearest.
#pragma once

#include <cstdint>
#include <string_view>

namespace mesh::codec {

// Names: the codecs' names ("json", "xml", "yaml", "toml", "protobuf", "protobuf4") and the HTTP
// bindings' ("msgpack", "form", "multipart/form-data").
inline uint64_t ReadFootprint(std::string_view format) {
  struct Row {
    std::string_view format;
    uint64_t per_byte;
  };
  static constexpr Row kRows[] = {
      {"json", 44},    {"msgpack", 70},  {"xml", 18},
      {"yaml", 4},     {"toml", 40},     {"form", 16},
      {"protobuf", 8}, {"protobuf4", 8}, {"multipart/form-data", 4},
  };
  uint64_t dearest = 0;
  for (const Row& row : kRows) {
    if (row.format == format) return row.per_byte;
    if (row.per_byte > dearest) dearest = row.per_byte;
  }
  return dearest;
}

}  // namespace mesh::codec
