// The inflation of a compressed gRPC message, bounded while it runs.
//
// The provider takes the library's per-message decompression over: a message that came with the
// compressed flag reaches it as it was on the wire, and is inflated here into one buffer that never
// grows past the limit, so that a small message that claims gigabytes is refused after at most the
// limit's worth of work and memory.
//
// Thread-safe: a pure function over its arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::grpc {

// The compressions that a message may come in ("grpc-encoding"): gzip, and deflate (zlib's format).
enum class Compression { kGzip, kDeflate };

struct Inflated {
  enum class Outcome { kDone, kTooLarge, kCorrupt };
  Outcome outcome = Outcome::kDone;
  std::string bytes;  // the message when kDone, else empty
};

// Inflates the compressed message given as its pieces in order. kTooLarge as soon as it would
// inflate past limit bytes (at once for a gzip stream whose trailer tells a size past it); kCorrupt when it
// is not one whole stream of its compression (bytes after the stream's end included). An empty message stays
// empty.
Inflated Inflate(const std::vector<std::string_view>& pieces, Compression compression, size_t limit);

}  // namespace mesh::grpc
