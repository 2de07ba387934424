// The gzip of an outgoing gRPC message, with deflate streams kept from message to message.
#include "mesh/grpc/deflate.h"

#include <zlib.h>

#include <limits>
#include <memory>
#include <mutex>

#include "mesh/tool/pool.h"

namespace mesh::grpc {
namespace {

struct StreamEnd {
  void operator()(z_stream* zs) const {
    deflateEnd(zs);
    delete zs;
  }
};
using ZStream = std::unique_ptr<z_stream, StreamEnd>;

// The streams not in use.
class IdleStreams {
 public:
  // A kept stream reset for a new message, else a new one; null when zlib has no memory.
  ZStream Take() {
    {
      std::lock_guard l(mu_);
      if (!free_.empty()) {
        ZStream zs = std::move(free_.back());
        free_.pop_back();
        if (deflateReset(zs.get()) == Z_OK) return zs;
      }
    }
    ZStream zs(new z_stream{});
    // The library's own stream: default level, window of 15 bits and 16 more for the gzip
    // wrapper, memory level 8, default strategy.
    if (deflateInit2(zs.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      zs.release();  // nothing to end: deflateInit2 failed
      return nullptr;
    }
    return zs;
  }
  // Keeps zs for the next message while fewer than the processors are kept.
  void Give(ZStream zs) {
    std::lock_guard l(mu_);
    if (free_.size() < tool::Processors()) free_.push_back(std::move(zs));
  }

 private:
  std::mutex mu_;
  std::vector<ZStream> free_;  // guarded by mu_
};

IdleStreams& Streams() {
  static IdleStreams* const streams = new IdleStreams();
  return *streams;
}

}  // namespace

std::optional<std::string> Gzip(const std::vector<std::string_view>& pieces) {
  size_t input = 0;
  for (std::string_view piece : pieces) input += piece.size();
  if (input == 0 || input > std::numeric_limits<uInt>::max()) return std::nullopt;
  ZStream zs = Streams().Take();
  if (!zs) return std::nullopt;
  // Only an output smaller than the input is wanted: the stream stops once it is full.
  std::string out(input, '\0');
  zs->next_out = reinterpret_cast<Bytef*>(out.data());
  zs->avail_out = static_cast<uInt>(out.size());
  int r = Z_OK;
  for (size_t i = 0; i < pieces.size() && r == Z_OK; ++i) {
    const bool last = i + 1 == pieces.size();
    if (pieces[i].empty() && !last) continue;
    zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pieces[i].data()));
    zs->avail_in = static_cast<uInt>(pieces[i].size());
    r = deflate(zs.get(), last ? Z_FINISH : Z_NO_FLUSH);
    // Out of room before the input is taken: the gzip is not smaller.
    if (r == Z_OK && zs->avail_out == 0 && (zs->avail_in != 0 || last)) r = Z_BUF_ERROR;
  }
  const size_t produced = out.size() - zs->avail_out;
  Streams().Give(std::move(zs));
  if (r != Z_STREAM_END || produced >= input) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace mesh::grpc
