// The bounded inflation of a compressed gRPC message.
#include "mesh/grpc/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace mesh::grpc {
namespace {

// The first size of the output buffer when the size is not known: a few times the input, as most
// messages inflate to, and at least a page; never past what the limit allows.
size_t FirstSize(size_t input, size_t cap) { return std::min(cap, std::max<size_t>(4096, input * 4)); }

// What a gzip stream says in its last four bytes: its inflated size modulo 2^32 (0 when the
// stream is shorter).
uint32_t GzipSize(const std::vector<std::string_view>& pieces) {
  unsigned char tail[4];
  int n = 0;
  for (auto it = pieces.rbegin(); it != pieces.rend() && n < 4; ++it) {
    for (size_t i = it->size(); i > 0 && n < 4; --i) tail[3 - n++] = static_cast<unsigned char>((*it)[i - 1]);
  }
  if (n < 4) return 0;
  return tail[0] | uint32_t{tail[1]} << 8 | uint32_t{tail[2]} << 16 | uint32_t{tail[3]} << 24;
}

}  // namespace

Inflated Inflate(const std::vector<std::string_view>& pieces, Compression compression, size_t limit) {
  // One byte more than the limit tells a message of exactly limit bytes from a larger one.
  const size_t cap = limit < std::numeric_limits<size_t>::max() ? limit + 1 : limit;
  size_t input = 0;
  for (std::string_view piece : pieces) input += piece.size();
  Inflated result;
  // An empty message stays empty, as the library takes it.
  if (input == 0) return result;
  // A gzip stream tells its size: one that says more than its input can hold is broken, one that
  // says more than the limit is refused before any work (a stream whose size does not match is
  // broken anyway), and the buffer for one within it is made once, with a byte to spare for the
  // trailer. A size that lies low stops at the cap all the same.
  size_t first = FirstSize(input, cap);
  if (compression == Compression::kGzip) {
    const uint32_t told = GzipSize(pieces);
    // Deflate makes at most about 1032 bytes of one: a stream that tells more is broken.
    if (told / 1032 > input) {
      result.outcome = Inflated::Outcome::kCorrupt;
      return result;
    }
    if (told > limit) {
      result.outcome = Inflated::Outcome::kTooLarge;
      return result;
    }
    if (told > 0) first = std::min<size_t>(cap, size_t{told} + 1);
  }
  z_stream zs{};
  // The window bits of the library's own compressions: 16 more for the gzip wrapper.
  if (inflateInit2(&zs, compression == Compression::kGzip ? 15 + 16 : 15) != Z_OK) {
    result.outcome = Inflated::Outcome::kCorrupt;
    return result;
  }
  std::string out(first, '\0');
  size_t produced = 0;
  // Room for more output: the buffer doubles up to the cap; false once the cap is full.
  auto room = [&] {
    if (produced < out.size()) return true;
    if (out.size() >= cap) return false;
    out.resize(std::min(cap, out.size() * 2));
    return true;
  };
  Inflated::Outcome outcome = Inflated::Outcome::kDone;
  bool ended = false;
  size_t next = 0;
  std::string_view rest;
  while (true) {
    while (rest.empty() && next < pieces.size()) rest = pieces[next++];
    if (ended) {
      if (!rest.empty()) outcome = Inflated::Outcome::kCorrupt;  // bytes after the end of the stream
      break;
    }
    if (!room()) {
      outcome = Inflated::Outcome::kTooLarge;
      break;
    }
    const size_t in_now = std::min<size_t>(rest.size(), std::numeric_limits<uInt>::max());
    const size_t out_now = std::min<size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    zs.avail_in = static_cast<uInt>(in_now);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out_now);
    const int r = inflate(&zs, Z_NO_FLUSH);
    produced += out_now - zs.avail_out;
    rest.remove_prefix(in_now - zs.avail_in);
    if (r == Z_STREAM_END) {
      ended = true;
    } else if ((r != Z_OK && r != Z_BUF_ERROR) || (in_now == 0 && zs.avail_out != 0)) {
      // A broken stream, or one cut short: no input left, and room left that it did not fill.
      outcome = Inflated::Outcome::kCorrupt;
      break;
    }
  }
  inflateEnd(&zs);
  if (outcome == Inflated::Outcome::kDone && produced > limit) outcome = Inflated::Outcome::kTooLarge;
  result.outcome = outcome;
  if (outcome == Inflated::Outcome::kDone) {
    out.resize(produced);
    result.bytes = std::move(out);
  }
  return result;
}

}  // namespace mesh::grpc
