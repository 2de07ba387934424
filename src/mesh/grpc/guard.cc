// The frame guard of one gRPC connection.
#include "mesh/grpc/guard.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "mesh/cause/format.h"

namespace mesh::grpc {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Frame types, flags and error codes of HTTP/2.
constexpr uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRstStream = 3, kSettings = 4, kPing = 6,
                  kWindowUpdate = 8, kContinuation = 9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20;
constexpr uint32_t kNoError = 0x0, kRefusedStream = 0x7, kCancel = 0x8, kCompressionError = 0x9,
                   kEnhanceYourCalm = 0xb;
// The entries of HPACK's static table.
constexpr size_t kStaticEntries = 61;
// What a decoded header field counts beside its name and value.
constexpr size_t kFieldOverhead = 32;
// How many answered streams the guard remembers.
constexpr size_t kAnsweredKept = 4096;
// How long an ended connection waits for the library to end the frame it is sending.
constexpr auto kEndingWait = std::chrono::seconds(1);

void Put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  out.reserve(9 + payload.size());
  const auto length = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  Put32(out, stream & 0x7fffffff);
  out.append(payload);
  return out;
}

std::string Word(uint32_t v) {
  std::string out;
  Put32(out, v);
  return out;
}

// An HPACK integer of the given prefix, the first byte's other bits from first.
void PutInteger(std::string& out, size_t value, int prefix_bits, uint8_t first) {
  const size_t top = (size_t{1} << prefix_bits) - 1;
  if (value < top) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | top));
  value -= top;
  while (value >= 128) {
    out.push_back(static_cast<char>(value % 128 + 128));
    value /= 128;
  }
  out.push_back(static_cast<char>(value));
}

// A header field without indexing and with a literal name: the peer's dynamic table stays as the
// library's encoder left it.
void PutLiteral(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('\0');
  PutInteger(out, name.size(), 7, 0);
  out.append(name);
  PutInteger(out, value.size(), 7, 0);
  out.append(value);
}

// The answer of a gRPC server that refuses a call before it reads it: its status in one block.
std::string TrailersOnly(uint32_t stream, int status, std::string_view message) {
  std::string block;
  PutLiteral(block, ":status", "200");
  PutLiteral(block, "content-type", "application/grpc");
  PutLiteral(block, "grpc-status", std::to_string(status));
  PutLiteral(block, "grpc-message", message);
  return Frame(kHeaders, kEndStream | kEndHeaders, stream, block);
}

uint32_t Read32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The header of a frame, once its nine bytes are in: true when they just came in. Takes the bytes
// from data[*at] on.
template <typename Reader>
bool ReadHead(Reader& r, const char* data, size_t size, size_t* at) {
  const size_t n = std::min(size - *at, size_t{9} - r.head_have);
  std::memcpy(r.head + r.head_have, data + *at, n);
  r.head_have += n;
  *at += n;
  if (r.head_have < 9) return false;
  r.length = uint32_t{r.head[0]} << 16 | uint32_t{r.head[1]} << 8 | uint32_t{r.head[2]};
  r.type = r.head[3];
  r.flags = r.head[4];
  r.stream = Read32(r.head + 5) & 0x7fffffff;
  r.payload_have = 0;
  r.head_have = 0;
  r.phase = Reader::Phase::kPayload;
  return true;
}

}  // namespace

std::string GoAwayFrame(uint32_t last_stream, uint32_t code) {
  return Frame(7, 0, 0, Word(last_stream & 0x7fffffff) + Word(code));
}

std::string ResetFrame(uint32_t stream, uint32_t code) { return Frame(kRstStream, 0, stream, Word(code)); }

FrameGuard::FrameGuard(const GuardBounds& bounds, std::atomic<int64_t>* open_streams, Clock::time_point now)
    : bounds_(bounds),
      port_streams_(open_streams),
      last_frame_(now),
      budget_(bounds.control_frames),
      budget_at_(now) {
  if (nghttp2_hd_inflate_new(&inflater_) != 0) inflater_ = nullptr;
}

FrameGuard::~FrameGuard() {
  port_streams_->fetch_sub(static_cast<int64_t>(streams_.size()), std::memory_order_relaxed);
  if (inflater_) nghttp2_hd_inflate_del(inflater_);
}

void FrameGuard::FromPeer(const char* data, size_t size, Clock::time_point now, GuardSink& library,
                          GuardSink& peer) {
  if (Deaf()) return;
  size_t at = 0, pass_from = 0;
  // The library answers a connection that does not open as HTTP/2 does; nothing more is read.
  while (preface_have_ < kPreface.size() && at < size) {
    if (data[at] != kPreface[preface_have_]) {
      deaf_ = true;
      library.Pass(data, size);
      return;
    }
    ++at;
    ++preface_have_;
  }
  Reader& r = peer_reader_;
  // Past a frame that the library refuses, the library gets it and the rest of what came: it ends
  // the connection.
  const auto refused = [&](size_t held) {
    library.Add(block_);
    block_.clear();
    if (held > 0) library.Pass(reinterpret_cast<const char*>(r.head), held);
    library.Pass(data + pass_from, size - pass_from);
  };
  while (at < size) {
    if (r.phase == Reader::Phase::kHead) {
      // The bytes of a frame header are passed once it is whole, so that a header block's frames
      // may be held until the block ends.
      const size_t held = r.head_have, head_at = at;
      if (!ReadHead(r, data, size, &at)) {
        library.Pass(data + pass_from, head_at - pass_from);
        return;
      }
      library.Pass(data + pass_from, head_at - pass_from);
      pass_from = head_at;
      if (!for_library_.empty()) {
        library.Add(for_library_);
        for_library_.clear();
      }
      last_frame_ = now;
      first_frame_ = true;
      PeerHead(now, peer);
      if (end_ != End::kNone) return;  // the library's end closes: what is left goes nowhere
      if (deaf_) return refused(held);
      holding_ = in_block_ && (r.type == kHeaders || r.type == kContinuation);
      if (holding_) {
        block_.append(reinterpret_cast<const char*>(r.head), 9);
        pass_from = at;
      } else if (held > 0) {
        library.Pass(reinterpret_cast<const char*>(r.head), held);
      }
    }
    const size_t n = std::min<size_t>(size - at, r.length - r.payload_have);
    if (holding_) {
      block_.append(data + at, n);
      PeerPayload(data + at, n);
      if (bad_block_) return EndWith(End::kBadBlock, kCompressionError, now, peer);
      pass_from = at + n;
    }
    r.payload_have += n;
    at += n;
    if (end_ != End::kNone) return;
    if (deaf_) return refused(0);
    if (r.payload_have == r.length) {
      r.phase = Reader::Phase::kHead;
      if (holding_ && (r.flags & kEndHeaders)) {
        Inflate(nullptr, 0, true);
        if (bad_block_) return EndWith(End::kBadBlock, kCompressionError, now, peer);
        HeadersDone(now, library, peer);
      }
      holding_ = false;
    }
  }
  library.Pass(data + pass_from, size - pass_from);
}

void FrameGuard::PeerHead(Clock::time_point now, GuardSink& peer) {
  const Reader& r = peer_reader_;
  if (in_block_ && (r.type != kContinuation || r.stream != block_stream_)) {
    deaf_ = true;  // a header block interrupted: the library ends the connection
    return;
  }
  switch (r.type) {
    case kHeaders: {
      const size_t front = (r.flags & kPadded ? 1 : 0) + (r.flags & kPriorityFlag ? 5 : 0);
      if (r.stream == 0 || r.length < front) {
        deaf_ = true;
        return;
      }
      in_block_ = true;
      block_stream_ = r.stream;
      block_ends_stream_ = r.flags & kEndStream;
      block_bytes_ = 0;
      list_bytes_ = 0;
      pad_ = 0;
      break;
    }
    case kContinuation:
      if (!in_block_) {
        deaf_ = true;
        return;
      }
      break;
    case kData: {
      if (r.length == 0 && !(r.flags & kEndStream) && !Control(now)) break;
      if (r.length > 0) budget_ = std::min(bounds_.control_frames, budget_ + 1);
      const auto it = streams_.find(r.stream);
      if (it != streams_.end()) {
        it->second.last = now;
        if (r.flags & kEndStream) it->second.peer_ended = true;
      }
      break;
    }
    case kRstStream:
      Close(r.stream);
      Control(now);
      break;
    default:
      Control(now);
      break;
  }
  if (end_ != End::kNone) return EndWith(end_, kEnhanceYourCalm, now, peer);
  if (in_block_) {
    block_bytes_ += r.length;
    if (block_bytes_ > bounds_.header_block) EndWith(End::kHeaderBlock, kEnhanceYourCalm, now, peer);
  }
}

void FrameGuard::PeerPayload(const char* data, size_t size) {
  const Reader& r = peer_reader_;
  size_t begin = 0, end = r.length;
  if (r.type == kHeaders) {
    if (r.payload_have == 0 && (r.flags & kPadded) && size > 0) pad_ = static_cast<unsigned char>(data[0]);
    begin = (r.flags & kPadded ? 1 : 0) + (r.flags & kPriorityFlag ? 5 : 0);
    if (begin + pad_ > r.length) {
      deaf_ = true;
      return;
    }
    end = r.length - pad_;
  }
  const size_t from = std::max(begin, r.payload_have), to = std::min(end, r.payload_have + size);
  if (from < to) Inflate(data + (from - r.payload_have), to - from, false);
}

void FrameGuard::Inflate(const char* data, size_t size, bool last) {
  if (!inflater_) {
    bad_block_ = true;
    return;
  }
  auto* in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
  while (true) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, size, last ? 1 : 0);
    if (used < 0) {
      // The library cannot decode it either: a connection error, as HTTP/2 has it.
      bad_block_ = true;
      return;
    }
    in += used;
    size -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) list_bytes_ += nv.namelen + nv.valuelen + kFieldOverhead;
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      return;
    }
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && size == 0) return;
  }
}

void FrameGuard::HeadersDone(Clock::time_point now, GuardSink& library, GuardSink& peer) {
  in_block_ = false;
  std::string block = std::move(block_);
  block_.clear();
  const uint32_t s = block_stream_;
  const auto it = streams_.find(s);
  if (it != streams_.end()) {  // the request's trailers
    it->second.last = now;
    if (block_ends_stream_) it->second.peer_ended = true;
    return library.Add(block);
  }
  // A stream the library refuses (its number is out of order) is the library's to answer.
  if (s % 2 == 0 || s <= last_stream_) return library.Add(block);
  last_stream_ = s;
  if (list_bytes_ > bounds_.header_list) {
    // The library never reads such a list: it gets a block that leaves its table as the peer's
    // block leaves the peer's, and the stream's reset.
    ++header_refusals_;
    library.Add(TableBlock(s));
    library.Add(ResetFrame(s, kCancel));
    ToPeer(TrailersOnly(s, 8,
                        cause::Sprintf("received initial metadata size exceeds limit (%d vs. %d)",
                                       list_bytes_, bounds_.header_list)),
           peer);
    Answered(s);
    return;
  }
  library.Add(block);
  if (port_streams_->load(std::memory_order_relaxed) >= bounds_.open_streams) {
    ++stream_refusals_;
    library.Add(ResetFrame(s, kCancel));
    ToPeer(ResetFrame(s, kRefusedStream), peer);
    Answered(s);
    return;
  }
  streams_[s] = Stream{now, block_ends_stream_};
  port_streams_->fetch_add(1, std::memory_order_relaxed);
}

std::string FrameGuard::TableBlock(uint32_t stream) const {
  std::string block;
  // The table emptied, then filled again with its entries, the oldest first: they are the only
  // fields of the block (a few KiB at most, as the table holds), beside a request line.
  PutInteger(block, 0, 5, 0x20);
  PutInteger(block, nghttp2_hd_inflate_get_max_dynamic_table_size(inflater_), 5, 0x20);
  const size_t entries = nghttp2_hd_inflate_get_num_table_entries(inflater_);
  for (size_t i = entries; i > kStaticEntries; --i) {
    const nghttp2_nv* nv = nghttp2_hd_inflate_get_table_entry(inflater_, i);
    if (nv == nullptr) continue;
    block.push_back(0x40);
    PutInteger(block, nv->namelen, 7, 0);
    block.append(reinterpret_cast<const char*>(nv->name), nv->namelen);
    PutInteger(block, nv->valuelen, 7, 0);
    block.append(reinterpret_cast<const char*>(nv->value), nv->valuelen);
  }
  return Frame(kHeaders, kEndHeaders | (block_ends_stream_ ? kEndStream : 0), stream, block);
}

void FrameGuard::FromLibrary(const char* data, size_t size, GuardSink& library, GuardSink& peer) {
  if (end_ != End::kNone && for_peer_.empty()) return;
  Reader& r = library_reader_;
  size_t at = 0, pass_from = 0;
  while (at < size) {
    if (r.phase == Reader::Phase::kHead) {
      // The bytes of a frame header are passed once it is whole, so that a frame may be dropped.
      const size_t held = r.head_have;
      const size_t head_at = at;
      if (!ReadHead(r, data, size, &at)) {
        peer.Pass(data + pass_from, head_at - pass_from);
        return;
      }
      LibraryHead(library);
      if (drop_frame_) {
        peer.Pass(data + pass_from, head_at - pass_from);
        pass_from = at;
      } else if (held > 0) {
        peer.Pass(reinterpret_cast<const char*>(r.head), held);
      }
    }
    const size_t n = std::min<size_t>(size - at, r.length - r.payload_have);
    r.payload_have += n;
    at += n;
    if (drop_frame_) pass_from = at;
    if (r.payload_have == r.length) {
      r.phase = Reader::Phase::kHead;
      if (!for_peer_.empty()) {
        peer.Pass(data + pass_from, at - pass_from);
        pass_from = at;
        peer.Add(for_peer_);
        for_peer_.clear();
        if (end_ != End::kNone) return;
      }
    }
  }
  peer.Pass(data + pass_from, at - pass_from);
}

void FrameGuard::LibraryHead(GuardSink& library) {
  const Reader& r = library_reader_;
  drop_frame_ = false;
  if ((r.type == kData && r.length > 0) || r.type == kHeaders ||
      ((r.type == kPing || r.type == kSettings) && !(r.flags & kAck))) {
    budget_ = std::min(bounds_.control_frames, budget_ + 1);
  }
  if (r.stream == 0) return;
  if (answered_.count(r.stream) && (r.type == kData || r.type == kRstStream || r.type == kWindowUpdate)) {
    drop_frame_ = true;
    // The library counts what it sent against the connection's window: the peer never sees it,
    // so the guard gives it back.
    if (r.type == kData && r.length > 0) ToLibrary(Frame(kWindowUpdate, 0, 0, Word(r.length)), library);
    return;
  }
  if (r.type == kRstStream || ((r.type == kHeaders || r.type == kData) && (r.flags & kEndStream)))
    Close(r.stream);
}

void FrameGuard::Tick(Clock::time_point now, GuardSink& library, GuardSink& peer) {
  if (end_ != End::kNone) {
    if (now - end_at_ > kEndingWait) for_peer_.clear();
    return;
  }
  // A peer that is no longer read, or has not opened yet, ends once it has been silent that long.
  if (deaf_ || !first_frame_) {
    if (now - last_frame_ > bounds_.idle) EndWith(End::kSilent, kNoError, now, peer);
    return;
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.peer_ended || now - it->second.last <= bounds_.stream_idle) {
      ++it;
      continue;
    }
    const uint32_t s = it->first;
    it = streams_.erase(it);
    port_streams_->fetch_sub(1, std::memory_order_relaxed);
    ++idle_resets_;
    ToLibrary(ResetFrame(s, kCancel), library);
    ToPeer(ResetFrame(s, kCancel), peer);
    Answered(s);
  }
  if (streams_.empty() && !in_block_ && now - last_frame_ > bounds_.idle)
    EndWith(End::kIdle, kNoError, now, peer);
}

void FrameGuard::ToPeer(std::string_view frame, GuardSink& peer) {
  if (library_reader_.phase == Reader::Phase::kHead && for_peer_.empty()) {
    peer.Add(frame);
  } else {
    for_peer_.append(frame);
  }
}

void FrameGuard::ToLibrary(std::string_view frame, GuardSink& library) {
  if (Deaf()) return;
  // A frame header is passed once whole, and a header block once it ends: the library's bytes
  // end a frame unless the peer's frame being read is passed as it comes.
  if (preface_have_ == kPreface.size() && (peer_reader_.phase == Reader::Phase::kHead || holding_) &&
      for_library_.empty()) {
    library.Add(frame);
  } else {
    for_library_.append(frame);
  }
}

void FrameGuard::Close(uint32_t stream) {
  if (streams_.erase(stream)) port_streams_->fetch_sub(1, std::memory_order_relaxed);
}

void FrameGuard::Answered(uint32_t stream) {
  if (!answered_.insert(stream).second) return;
  answered_order_.push_back(stream);
  if (answered_order_.size() > kAnsweredKept) {
    answered_.erase(answered_order_.front());
    answered_order_.pop_front();
  }
}

void FrameGuard::EndWith(End why, uint32_t code, Clock::time_point now, GuardSink& peer) {
  end_ = why;
  end_at_ = now;
  // A connection that never opened gets no frame: the peer has not spoken HTTP/2 yet.
  if (why != End::kSilent) ToPeer(GoAwayFrame(last_stream_, code), peer);
}

bool FrameGuard::Control(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - budget_at_).count();
  budget_at_ = now;
  budget_ = std::min(bounds_.control_frames, budget_ + seconds * bounds_.control_frames) - 1;
  if (budget_ >= 0) return true;
  end_ = End::kControlFrames;
  return false;
}

}  // namespace mesh::grpc
