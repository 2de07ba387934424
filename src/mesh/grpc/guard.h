// The frame guard of one gRPC connection: reads what each side sends, frame by frame, and keeps
// the bounds that the gRPC library does not.
//
// The guard stands between a peer's socket and the library's end of a socket pair (see front.h).
// Every byte goes on unchanged and in order: the guard only reads frame headers, the fragments of
// the peer's header blocks (decoded on a copy, with nghttp2's HPACK inflater, so that its dynamic
// table follows the library's) and the flags that end streams. Beside the bytes it writes frames of
// its own at frame boundaries: a refusal to the peer (and the matching reset to the library), the
// reset of an idle stream to both sides, a GOAWAY. It keeps these bounds:
//   - the bytes of one header block on the wire (HEADERS and its CONTINUATION frames): the block's
//     frames are held until it ends, and past the bound the connection ends with GOAWAY
//     ENHANCE_YOUR_CALM before the library has seen any of it (a block that does not decode ends
//     it with COMPRESSION_ERROR);
//   - the decoded header list of a request (name and value and 32 bytes a field, however it is
//     encoded); a request past it is answered RESOURCE_EXHAUSTED and never runs: the library gets
//     in its place a block that only leaves its dynamic table as the peer's block left it, and the
//     stream's reset, so that it never reads a list past its own limit;
//   - the streams open on the whole port (a shared count); a stream past it is refused
//     (RST_STREAM REFUSED_STREAM, which a client may retry);
//   - the control frames (SETTINGS, PING, WINDOW_UPDATE, RST_STREAM, PRIORITY, empty DATA and
//     frames of unknown types) a peer may send: a budget that work refills (DATA with bytes in
//     either direction, the library's answers) and time refills at the same rate; past it the
//     connection ends with GOAWAY ENHANCE_YOUR_CALM;
//   - the time a stream whose request is not ended may go without a frame from the peer (it is
//     reset on both sides), and the time a connection with no open stream may go without one (it
//     ends with GOAWAY NO_ERROR; before its preface and first frame, it is closed).
// What the library would refuse anyway (a bad preface, frames out of place, a header block that
// does not decode) goes on to the library, which answers it; the guard reads no more of that peer.
//
// Thread-safe: no; one guard belongs to one connection and is used on its loop only. The count of
// open streams it shares with the other guards is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

struct nghttp2_hd_inflater;

namespace mesh::grpc {

// The bounds of the guards on one port.
struct GuardBounds {
  size_t header_block = 64 << 10;                // bytes of one header block on the wire
  size_t header_list = 8 << 10;                  // bytes of one decoded request header list
  int64_t open_streams = 8192;                   // streams open on the port at once
  double control_frames = 1000;                  // control frames ahead of work, and earned per second
  std::chrono::milliseconds idle{20000};         // a connection with no open stream and no frame
  std::chrono::milliseconds stream_idle{30000};  // a stream whose request is not ended, no frame
};

// Where the guard writes toward one side.
class GuardSink {
 public:
  virtual ~GuardSink() = default;
  // Bytes that the other side sent, unchanged.
  virtual void Pass(const char* data, size_t size) = 0;
  // A frame of the guard's own.
  virtual void Add(std::string_view frame) = 0;
};

class FrameGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // open_streams: the count shared by the port's guards; it outlives the guard.
  FrameGuard(const GuardBounds& bounds, std::atomic<int64_t>* open_streams, Clock::time_point now);
  ~FrameGuard();
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

  // Why the guard ended the connection.
  enum class End { kNone, kHeaderBlock, kBadBlock, kControlFrames, kIdle, kSilent };

  // Bytes from the peer: what goes to the library goes to library, in order; frames for the peer
  // go to peer (once the library's bytes to it are at a frame boundary).
  void FromPeer(const char* data, size_t size, Clock::time_point now, GuardSink& library, GuardSink& peer);
  // Bytes from the library, toward the peer.
  void FromLibrary(const char* data, size_t size, GuardSink& library, GuardSink& peer);
  // The time-outs, now.
  void Tick(Clock::time_point now, GuardSink& library, GuardSink& peer);

  // Why the guard ended the connection (kNone while it goes on).
  End Ended() const { return end_; }
  // The guard has ended the connection and its last frames are written: both sides close once
  // the sinks have sent what they hold.
  bool Finished() const { return end_ != End::kNone && for_peer_.empty(); }
  // The guard reads no more from the peer (the library answers what it sent, or the guard ended).
  bool Deaf() const { return deaf_ || end_ != End::kNone; }
  // Requests answered RESOURCE_EXHAUSTED for their headers, streams refused for the port's count,
  // streams reset for idling: counts since the start, for tests and logs.
  int64_t HeaderRefusals() const { return header_refusals_; }
  int64_t StreamRefusals() const { return stream_refusals_; }
  int64_t IdleResets() const { return idle_resets_; }
  int64_t OpenStreams() const { return static_cast<int64_t>(streams_.size()); }

 private:
  // Where one direction's reader stands.
  struct Reader {
    enum class Phase { kHead, kPayload } phase = Phase::kHead;
    unsigned char head[9];
    size_t head_have = 0;
    uint32_t length = 0;
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    size_t payload_have = 0;
  };
  struct Stream {
    Clock::time_point last;  // the peer's last frame on it
    bool peer_ended = false;
  };

  // The peer's frames.
  void PeerHead(Clock::time_point now, GuardSink& peer);
  void PeerPayload(const char* data, size_t size);
  // The fragment bytes of a header block, fed to the inflater.
  void Inflate(const char* data, size_t size, bool last);
  // The end of a request's header block: the stream opens, or is refused.
  void HeadersDone(Clock::time_point now, GuardSink& library, GuardSink& peer);
  // A header block for stream that leaves the library's dynamic table as the inflater's is.
  std::string TableBlock(uint32_t stream) const;
  // The library's frames.
  void LibraryHead(GuardSink& library);
  // A frame for the peer: now, or once the library's bytes to it end a frame.
  void ToPeer(std::string_view frame, GuardSink& peer);
  // A frame for the library: now, or once the peer's bytes to it end a frame.
  void ToLibrary(std::string_view frame, GuardSink& library);
  void Close(uint32_t stream);
  void Answered(uint32_t stream);
  // Ends the connection: GOAWAY with code to the peer.
  void EndWith(End why, uint32_t code, Clock::time_point now, GuardSink& peer);
  bool Control(Clock::time_point now);

  // Constant after construction.
  const GuardBounds bounds_;
  std::atomic<int64_t>* const port_streams_;

  End end_ = End::kNone;
  Clock::time_point end_at_;
  bool deaf_ = false;
  size_t preface_have_ = 0;
  bool first_frame_ = false;
  Reader peer_reader_, library_reader_;
  Clock::time_point last_frame_;
  // The header block being read.
  nghttp2_hd_inflater* inflater_ = nullptr;
  bool in_block_ = false;
  bool bad_block_ = false;  // the inflater could not decode the block
  bool holding_ = false;    // the frame being read belongs to the header block, held until it ends
  std::string block_;       // the frames of the header block, as they came
  uint32_t block_stream_ = 0;
  bool block_ends_stream_ = false;
  size_t block_bytes_ = 0;
  size_t list_bytes_ = 0;
  size_t pad_ = 0;  // the padding after a HEADERS frame's fragment
  uint32_t last_stream_ = 0;
  std::unordered_map<uint32_t, Stream> streams_;
  // Streams the guard answered or reset: the library's frames for them no longer reach the peer.
  std::unordered_set<uint32_t> answered_;
  std::deque<uint32_t> answered_order_;
  bool drop_frame_ = false;  // the library's frame being read goes nowhere
  std::string for_peer_;     // frames waiting for the library's frame to end
  std::string for_library_;  // frames waiting for the peer's frame to end
  double budget_;
  Clock::time_point budget_at_;
  int64_t header_refusals_ = 0, stream_refusals_ = 0, idle_resets_ = 0;
};

// Frames of HTTP/2, as the guard writes them.
std::string GoAwayFrame(uint32_t last_stream, uint32_t code);
std::string ResetFrame(uint32_t stream, uint32_t code);

}  // namespace mesh::grpc
