// Fuzz target: the frame guard of one gRPC connection. The first byte picks the size of the pieces
// the peer's bytes come in and whether the library answers between them; the rest is what the
// peer sends after a valid preface. Small bounds make every refusal reachable. Nothing may crash;
// the count of open streams never goes negative and is back to zero once the guard is gone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mesh/grpc/guard.h"

namespace {

class Sink final : public mesh::grpc::GuardSink {
 public:
  void Pass(const char* data, size_t size) override { bytes.append(data, size); }
  void Add(std::string_view frame) override { bytes.append(frame); }
  std::string bytes;
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + (data[0] & 0x3f);
  const bool answers = data[0] & 0x40;
  const std::string input =
      std::string(kPreface) + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  mesh::grpc::GuardBounds bounds;
  bounds.header_block = 2048;
  bounds.header_list = 512;
  bounds.open_streams = 4;
  bounds.control_frames = 16;
  std::atomic<int64_t> open{0};
  {
    Sink library, peer;
    const auto start = mesh::grpc::FrameGuard::Clock::now();
    mesh::grpc::FrameGuard guard(bounds, &open, start);
    auto now = start;
    for (size_t at = 0; at < input.size() && guard.Ended() == mesh::grpc::FrameGuard::End::kNone;
         at += step) {
      guard.FromPeer(input.data() + at, std::min(step, input.size() - at), now, library, peer);
      if (open.load() < 0) std::abort();
      if (answers) {
        // The library ends every stream it has seen so far: a HEADERS frame with END_STREAM.
        const std::string end = std::string("\0\0\1\1\5\0\0\0\1\x88", 10);
        guard.FromLibrary(end.data(), end.size(), library, peer);
      }
      now += std::chrono::milliseconds(700);
      guard.Tick(now, library, peer);
    }
    if (open.load() < 0) std::abort();
  }
  if (open.load() != 0) std::abort();
  return 0;
}
