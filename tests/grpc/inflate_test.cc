// The bounded inflation of compressed messages, for the cases a peer can send.
#include "mesh/grpc/inflate.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace mesh::grpc::testing {
namespace {

// The pages this thread has faulted in so far: a buffer filled in anew costs one a page (4 KiB),
// whatever the process held before.
int64_t FaultedPages() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// The bytes compressed as a peer's library compresses them: gzip, or zlib's format for deflate.
std::string Compressed(const std::string& plain, Compression compression) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, 6, Z_DEFLATED, compression == Compression::kGzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The pieces of bytes, cut every step bytes (as slices arrive).
std::vector<std::string_view> Pieces(const std::string& bytes, size_t step) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < bytes.size(); at += step)
    pieces.push_back(std::string_view(bytes).substr(at, step));
  return pieces;
}

TEST(GrpcInflateTest, InflatesWithinTheBoundAndRefusesTheRest) {
  const std::string plain = std::string(100000, 'z') + "tail";
  const std::string gzip = Compressed(plain, Compression::kGzip);
  const std::string deflate = Compressed(plain, Compression::kDeflate);
  using Outcome = Inflated::Outcome;
  struct Case {
    std::string name, bytes;
    Compression compression;
    size_t limit, step;
    Outcome outcome;
  };
  const Case cases[] = {
      {"gzip, one piece", gzip, Compression::kGzip, plain.size(), gzip.size(), Outcome::kDone},
      {"gzip, many pieces", gzip, Compression::kGzip, plain.size(), 7, Outcome::kDone},
      {"deflate", deflate, Compression::kDeflate, plain.size(), 100, Outcome::kDone},
      {"one byte over the bound", gzip, Compression::kGzip, plain.size() - 1, 100, Outcome::kTooLarge},
      {"far over the bound", gzip, Compression::kGzip, 10, 100, Outcome::kTooLarge},
      {"a size in its trailer below the truth",
       [&] {
         std::string lying = gzip;
         lying.replace(lying.size() - 4, 4, std::string("\x0a\0\0\0", 4));
         return lying;
       }(),
       Compression::kGzip, 50000, 100, Outcome::kTooLarge},
      {"a size in its trailer that its input cannot hold",
       [&] {
         std::string lying = gzip;
         lying.replace(lying.size() - 4, 4, std::string("\0\0\0\x40", 4));
         return lying;
       }(),
       Compression::kGzip, size_t{1} << 31, 100, Outcome::kCorrupt},
      {"cut short", gzip.substr(0, gzip.size() - 9), Compression::kGzip, plain.size(), 100,
       Outcome::kCorrupt},
      {"bytes after the end", gzip + "x", Compression::kGzip, plain.size(), 100, Outcome::kCorrupt},
      {"the other compression", deflate, Compression::kGzip, plain.size(), 100, Outcome::kCorrupt},
      {"not compressed", plain, Compression::kGzip, plain.size(), 100, Outcome::kCorrupt},
      {"empty", "", Compression::kGzip, 0, 1, Outcome::kDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inflated inflated = Inflate(Pieces(c.bytes, c.step), c.compression, c.limit);
    EXPECT_EQ(inflated.outcome, c.outcome);
    if (c.outcome == Outcome::kDone) {
      EXPECT_EQ(inflated.bytes, c.bytes.empty() ? "" : plain);
    } else {
      EXPECT_TRUE(inflated.bytes.empty());
    }
  }
}

TEST(GrpcInflateTest, AGzipSizeThatItsInputCannotHoldMakesNoBufferOfThatSize) {
  // zlib finds such a stream broken only after the buffer for the size it claims (here 1 GiB)
  // would have been made; the check on the size comes first.
  std::string lying = Compressed(std::string(100000, 'z'), Compression::kGzip);
  lying.replace(lying.size() - 4, 4, std::string("\0\0\0\x40", 4));
  // The buffer would be filled before inflating into it: 262,144 pages for that gigabyte.
  const int64_t before = FaultedPages();
  const Inflated inflated = Inflate(Pieces(lying, 100), Compression::kGzip, size_t{1} << 31);
  EXPECT_EQ(inflated.outcome, Inflated::Outcome::kCorrupt);
  EXPECT_LT(FaultedPages() - before, 65536);
}

}  // namespace
}  // namespace mesh::grpc::testing
