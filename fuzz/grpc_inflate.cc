// Fuzz target: the bounded inflation of a compressed gRPC message. The first byte picks the
// compression (its low bit) and how the message is cut into pieces (the rest); the remaining bytes
// are the message as it came on the wire. The outcome must agree with zlib's own inflation of the
// whole message: what inflates within the limit as one whole stream is kDone with the same bytes,
// and nothing else is; nothing may crash or grow past the limit.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/grpc/inflate.h"

namespace {

constexpr size_t kLimit = 1 << 20;

// zlib's inflation of the whole input, stopped one byte past the limit: whether it is one whole
// stream that ends with the input and fits, and its bytes.
bool Reference(std::string_view input, bool gzip, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  out.assign(kLimit + 1, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_NO_FLUSH);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out <= kLimit;
  out.resize(z.total_out);
  inflateEnd(&z);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool gzip = (data[0] & 1) == 0;
  const size_t cut = (data[0] >> 1) + 1;  // piece size, 1 to 128 bytes
  const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < message.size(); at += cut) pieces.push_back(message.substr(at, cut));

  const mesh::grpc::Inflated got = mesh::grpc::Inflate(
      pieces, gzip ? mesh::grpc::Compression::kGzip : mesh::grpc::Compression::kDeflate, kLimit);
  if (got.bytes.size() > kLimit) std::abort();
  if (got.outcome != mesh::grpc::Inflated::Outcome::kDone && !got.bytes.empty()) std::abort();
  if (message.empty()) {
    if (got.outcome != mesh::grpc::Inflated::Outcome::kDone) std::abort();
    return 0;
  }
  std::string expected;
  const bool whole = Reference(message, gzip, expected);
  if (whole != (got.outcome == mesh::grpc::Inflated::Outcome::kDone)) std::abort();
  if (whole && got.bytes != expected) std::abort();
  return 0;
}
