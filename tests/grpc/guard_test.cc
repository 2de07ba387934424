// The frame guard of one connection, fed frames written by hand: what reaches the library and the
// peer, whole and cut at every byte.
#include "mesh/grpc/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mesh::grpc::testing {
namespace {

using Clock = FrameGuard::Clock;
using namespace std::chrono_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What one side was sent, as one text.
class Recorder final : public GuardSink {
 public:
  void Pass(const char* data, size_t size) override { bytes.append(data, size); }
  void Add(std::string_view frame) override { bytes.append(frame); }
  std::string bytes;
};

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  return out + payload;
}

// An HPACK literal without indexing, with a literal name; lengths under 127 or two-byte ones.
std::string Literal(const std::string& name, const std::string& value) {
  auto length = [](size_t n) {
    std::string out;
    if (n < 127) return std::string(1, static_cast<char>(n));
    out += static_cast<char>(127);
    n -= 127;
    while (n >= 128) {
      out += static_cast<char>(n % 128 + 128);
      n /= 128;
    }
    return out + static_cast<char>(n);
  };
  return std::string(1, '\0') + length(name.size()) + name + length(value.size()) + value;
}

std::string Request(const std::string& extra = "") {
  return Literal(":method", "POST") + Literal(":scheme", "http") + Literal(":path", "/mesh-rpc/v1") +
         Literal(":authority", "a") + Literal("content-type", "application/grpc") + extra;
}

const std::string kSettings = Frame(4, 0, 0, "");
const std::string kOpen = std::string(kPreface) + kSettings;

struct Outcome {
  std::string library, peer;
  FrameGuard::End end;
  int64_t header_refusals, stream_refusals;
};

// Runs the guard over the peer's bytes in pieces of step bytes (0: one piece).
Outcome RunGuard(const GuardBounds& bounds, const std::string& input, size_t step, int64_t open_before = 0) {
  std::atomic<int64_t> open{open_before};
  Recorder library, peer;
  {
    const auto now = Clock::now();
    FrameGuard guard(bounds, &open, now);
    for (size_t at = 0; at < input.size(); at += step ? step : input.size())
      guard.FromPeer(input.data() + at, std::min(input.size() - at, step ? step : input.size()), now, library,
                     peer);
    return {library.bytes, peer.bytes, guard.Ended(), guard.HeaderRefusals(), guard.StreamRefusals()};
  }
}

TEST(GrpcGuardTest, PassesWhatIsWithinTheBoundsAndAnswersWhatIsNotTheSameInAnyPieces) {
  GuardBounds bounds;
  bounds.header_list = 400;
  bounds.header_block = 1000;
  bounds.open_streams = 10;
  bounds.control_frames = 5;
  const std::string call = Frame(1, 0x4, 1, Request()) + Frame(0, 0x1, 1, std::string("\0\0\0\0\0", 5));
  // PADDED and PRIORITY: the fragment lies between the pad length and weight and the padding.
  const std::string padded = Frame(1, 0x4 | 0x8 | 0x20, 1,
                                   std::string(1, '\3') + std::string("\0\0\0\0\x10", 5) + Request() + "zzz");
  const std::string big = Request(Literal("x-big", std::string(500, 'a')));
  // deaf: the library refuses what came and the guard reads no more: what the library got is then
  // all that came in one piece, and as much as came up to the refused frame in smaller pieces.
  struct Case {
    std::string name, input;
    int64_t open_before;
    bool deaf;
    std::function<void(const Outcome&, const std::string& input)> check;
  };
  const Case cases[] = {
      {"a call", kOpen + call, 0, false,
       [](const Outcome& o, const std::string& input) {
         EXPECT_EQ(o.library, input);
         EXPECT_EQ(o.peer, "");
         EXPECT_EQ(o.end, FrameGuard::End::kNone);
       }},
      {"a call in CONTINUATION frames",
       kOpen + Frame(1, 0, 1, Request().substr(0, 7)) + Frame(9, 0, 1, Request().substr(7, 20)) +
           Frame(9, 0x4, 1, Request().substr(27)),
       0, false,
       [](const Outcome& o, const std::string& input) {
         EXPECT_EQ(o.library, input);
         EXPECT_EQ(o.header_refusals, 0);
       }},
      {"padded, with a priority", kOpen + padded, 0, false,
       [](const Outcome& o, const std::string& input) {
         EXPECT_EQ(o.library, input);
         EXPECT_EQ(o.header_refusals, 0);
       }},
      {"a list past the bound", kOpen + Frame(1, 0x4, 1, big), 0, false,
       [&](const Outcome& o, const std::string&) {
         EXPECT_EQ(o.header_refusals, 1);
         // The library gets a block of the table only (empty here: a size update to 0 and back),
         // and the stream's reset; the peer a status of RESOURCE_EXHAUSTED.
         EXPECT_EQ(o.library, kOpen + Frame(1, 0x4, 1, "\x20\x3f\xe1\x1f") +
                                  Frame(3, 0, 1, std::string("\0\0\0\x8", 4)));
         EXPECT_NE(o.peer.find(Literal("grpc-status", "8")), std::string::npos);
         EXPECT_EQ(o.peer.substr(3, 2), "\x01\x05");
       }},
      {"a block past its bound", kOpen + Frame(1, 0, 1, Request()) + Frame(9, 0, 1, std::string(1000, 'a')),
       0, false,
       [](const Outcome& o, const std::string&) {
         EXPECT_EQ(o.end, FrameGuard::End::kHeaderBlock);
         EXPECT_EQ(o.library, kOpen);  // none of the block
         EXPECT_EQ(o.peer, GoAwayFrame(0, 0xb));
       }},
      {"a block that does not decode", kOpen + Frame(1, 0x4, 1, "\xff\xff\xff\xff\xff\xff"), 0, false,
       [](const Outcome& o, const std::string&) {
         EXPECT_EQ(o.end, FrameGuard::End::kBadBlock);
         EXPECT_EQ(o.peer, GoAwayFrame(0, 0x9));
       }},
      {"a stream past the port's count", kOpen + call, 10, false,
       [](const Outcome& o, const std::string& input) {
         EXPECT_EQ(o.stream_refusals, 1);
         const std::string reset = Frame(3, 0, 1, std::string("\0\0\0\x8", 4));
         EXPECT_EQ(o.library, kOpen + Frame(1, 0x4, 1, Request()) + reset +
                                  input.substr(kOpen.size() + 9 + Request().size()));
         EXPECT_EQ(o.peer, ResetFrame(1, 7));
       }},
      {"control frames past the budget",
       kOpen + Frame(8, 0, 0, std::string("\0\0\0\1", 4)) + Frame(6, 0, 0, std::string(8, 'p')) +
           Frame(8, 0, 0, std::string("\0\0\0\1", 4)) + Frame(0, 0, 1, "") +
           Frame(2, 0, 1, std::string(5, '\0')),
       0, false,
       [](const Outcome& o, const std::string& input) {
         EXPECT_EQ(o.end, FrameGuard::End::kControlFrames);
         EXPECT_EQ(o.peer, GoAwayFrame(0, 0xb));
         EXPECT_LT(o.library.size(), input.size());
       }},
      {"a header block cut by another frame", kOpen + Frame(1, 0, 1, Request()) + Frame(0, 0, 1, "x"), 0,
       true,
       [](const Outcome& o, const std::string& input) {
         // The library refuses it; it gets every byte.
         EXPECT_EQ(o.library, input);
         EXPECT_EQ(o.end, FrameGuard::End::kNone);
       }},
      {"not HTTP/2", "GET / HTTP/1.1\r\n\r\n", 0, true,
       [](const Outcome& o, const std::string& input) { EXPECT_EQ(o.library, input); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = RunGuard(bounds, c.input, 0, c.open_before);
    c.check(whole, c.input);
    for (size_t step : {size_t{1}, size_t{7}}) {
      SCOPED_TRACE(step);
      const Outcome cut = RunGuard(bounds, c.input, step, c.open_before);
      if (c.deaf) {
        EXPECT_TRUE(whole.library.starts_with(cut.library));
      } else {
        EXPECT_EQ(cut.library, whole.library);
      }
      EXPECT_EQ(cut.peer, whole.peer);
      EXPECT_EQ(cut.end, whole.end);
    }
  }
}

TEST(GrpcGuardTest, TheLibrarysFramesForAnAnsweredStreamGoNowhereAndTheirWindowComesBack) {
  GuardBounds bounds;
  bounds.open_streams = 0;  // every stream is refused
  std::atomic<int64_t> open{0};
  Recorder library, peer;
  const auto now = Clock::now();
  FrameGuard guard(bounds, &open, now);
  const std::string in = kOpen + Frame(1, 0x4, 1, Request());
  guard.FromPeer(in.data(), in.size(), now, library, peer);
  ASSERT_EQ(peer.bytes, ResetFrame(1, 7));
  peer.bytes.clear();
  library.bytes.clear();
  // The library's SETTINGS pass; its DATA and reset for stream 1 do not, cut at every byte; its
  // answer's HEADERS do, for the peer's table.
  const std::string settings = Frame(4, 0, 0, "");
  const std::string headers = Frame(1, 0x4, 1, "\x88");
  const std::string out = settings + Frame(0, 0, 1, "hello") + headers + ResetFrame(1, 0) + settings;
  for (char byte : out) guard.FromLibrary(&byte, 1, library, peer);
  EXPECT_EQ(peer.bytes, settings + headers + settings);
  EXPECT_EQ(library.bytes, Frame(8, 0, 0, std::string("\0\0\0\x5", 4)));
}

TEST(GrpcGuardTest, IdleStreamsAreResetAndAnIdleConnectionEnds) {
  GuardBounds bounds;
  bounds.stream_idle = 1s;
  bounds.idle = 5s;
  std::atomic<int64_t> open{0};
  Recorder library, peer;
  const auto start = Clock::now();
  {
    FrameGuard guard(bounds, &open, start);
    // Stream 1 sends a byte and no end; stream 3 ends its request and waits for its answer.
    const std::string in =
        kOpen + Frame(1, 0x4, 1, Request()) + Frame(0, 0, 1, "x") + Frame(1, 0x4 | 0x1, 3, Request());
    guard.FromPeer(in.data(), in.size(), start, library, peer);
    EXPECT_EQ(open.load(), 2);
    library.bytes.clear();
    guard.Tick(start + 500ms, library, peer);
    EXPECT_EQ(peer.bytes, "");
    guard.Tick(start + 1500ms, library, peer);
    EXPECT_EQ(peer.bytes, ResetFrame(1, 8));
    EXPECT_EQ(library.bytes, ResetFrame(1, 8));
    EXPECT_EQ(guard.IdleResets(), 1);
    EXPECT_EQ(open.load(), 1);
    // Waiting for an answer is no idling; once it has come, the connection may end.
    guard.Tick(start + 10s, library, peer);
    EXPECT_EQ(guard.Ended(), FrameGuard::End::kNone);
    const std::string answer = Frame(1, 0x4 | 0x1, 3, "\x88");
    guard.FromLibrary(answer.data(), answer.size(), library, peer);
    EXPECT_EQ(open.load(), 0);
    peer.bytes.clear();
    guard.Tick(start + 11s, library, peer);
    EXPECT_EQ(guard.Ended(), FrameGuard::End::kIdle);
    EXPECT_EQ(peer.bytes, GoAwayFrame(3, 0));
    EXPECT_TRUE(guard.Finished());
  }
  // A connection that never sends its preface is closed without a frame.
  FrameGuard silent(bounds, &open, start);
  peer.bytes.clear();
  silent.Tick(start + 6s, library, peer);
  EXPECT_EQ(silent.Ended(), FrameGuard::End::kSilent);
  EXPECT_EQ(peer.bytes, "");
}

}  // namespace
}  // namespace mesh::grpc::testing
