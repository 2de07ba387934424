// The gzip of an outgoing gRPC message, with deflate streams kept from message to message.
//
// The library compresses each message with a stream that it makes and frees again: some 270 KB
// of tables per message, which the heap of a worker thread gives back to the system at every
// free (a madvise and a TLB shootdown on every processor that runs the process), so that on
// many threads the compression of small messages cost more than the rest of the call. Here a
// few streams are kept and reset between messages. The bytes are those the library makes: gzip
// with zlib's default level, window and memory.
//
// Thread-safe: a stream serves one message at a time; at most one stream per processor that the
// process may run on is kept between messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::grpc {

// Messages of fewer bytes go uncompressed, under the call's gzip all the same: what gzip saves
// on them does not pay for its work (its own frame takes 18 of them).
constexpr size_t kCompressFrom = 256;

// The gzip of the message given as its pieces in order, when that is smaller than the message;
// nothing when it is not (or zlib fails).
std::optional<std::string> Gzip(const std::vector<std::string_view>& pieces);

}  // namespace mesh::grpc
