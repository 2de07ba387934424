// The front of the gRPC port.
#include "mesh/grpc/front.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "mesh/cause/format.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/process.h"
#include "mesh/sys/socket.h"

namespace mesh::grpc {
namespace {

using GuardClock = FrameGuard::Clock;
using namespace std::chrono_literals;

// The most one read takes from a side.
constexpr size_t kReadSize = 256 << 10;
// How often the loops look at the time-outs.
constexpr auto kTick = 250ms;
// The open streams past which their end gives the allocator's free pages back to the system.
constexpr int64_t kManyStreams = 1024;
// How long a bound refuses nothing before its episode ends.
constexpr auto kQuiet = 10s;
// A connection that ends while its peer may still be sending is closed only once the peer has
// ended its side, or after kLinger, or after kLingerBytes more from it: a close with unread bytes
// resets the connection, and the peer, still busy sending what the socket buffers took (a few
// MiB), may meet the reset before it has read the last frames (the GOAWAY that says why).
constexpr auto kLinger = 2s;
constexpr size_t kLingerBytes = size_t{16} << 20;

// What a guard writes toward one side: gathered while the guard reads, then written in one call
// (Commit), from the read buffer itself; what the socket does not take is queued until it can.
class Outbox final : public GuardSink {
 public:
  explicit Outbox(int fd) : fd_(fd) {}
  void Pass(const char* data, size_t size) override {
    if (size > 0) pieces_.push_back({const_cast<char*>(data), size});
  }
  void Add(std::string_view frame) override {
    if (frame.empty()) return;
    owned_.emplace_back(frame);
    pieces_.push_back({owned_.back().data(), owned_.back().size()});
  }
  // Writes what was gathered, after what is queued.
  void Commit() {
    if (pieces_.empty()) return;
    if (queued_.empty() && !failed_) {
      size_t sent = Send(pieces_.data(), pieces_.size());
      for (const iovec& piece : pieces_) {
        const size_t skip = std::min(sent, piece.iov_len);
        sent -= skip;
        queued_.append(static_cast<const char*>(piece.iov_base) + skip, piece.iov_len - skip);
      }
    } else {
      for (const iovec& piece : pieces_)
        queued_.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    }
    pieces_.clear();
    owned_.clear();
  }
  // Writes what is queued.
  void Flush() {
    if (queued_.empty() || failed_) return;
    iovec piece{queued_.data() + at_, queued_.size() - at_};
    at_ += Send(&piece, 1);
    if (at_ == queued_.size()) {
      queued_.clear();
      at_ = 0;
    }
  }
  bool Empty() const { return queued_.empty(); }
  bool Failed() const { return failed_; }

 private:
  // What the socket took of the pieces; a failure other than a full socket is kept.
  size_t Send(iovec* pieces, size_t count) {
    const sys::Sys<size_t> sent = sys::SendPieces(fd_, pieces, count);
    if (sent.err && sent.err != EAGAIN && sent.err != EWOULDBLOCK) failed_ = true;
    return sent.value;
  }

  const int fd_;
  std::vector<iovec> pieces_;
  std::deque<std::string> owned_;  // the guard's own frames among the pieces
  std::string queued_;
  size_t at_ = 0;
  bool failed_ = false;
};

// The bounds whose refusals are told once an episode.
enum GuardBound { kHeaderBlock, kHeaderList, kStreams, kControl, kStreamIdle, kSilent, kBounds };

int64_t Seconds(std::chrono::milliseconds span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

// The refusals of each bound, across the front's loops.
struct Front::Episodes {
  struct Episode {
    int64_t refused = 0;  // in the current episode; 0 outside one
    GuardClock::time_point last;
  };
  std::mutex mu;
  Episode episodes[kBounds];  // guarded by mu

  void Refused(const macro::ContextPtr& ctx, GuardBound bound, int64_t count, const std::string& address,
               const GuardBounds& b, GuardClock::time_point now) {
    if (count <= 0) return;
    bool first = false;
    {
      std::lock_guard lock(mu);
      Episode& e = episodes[bound];
      first = e.refused == 0;
      e.refused += count;
      e.last = now;
    }
    if (!first) return;
    const std::string what = [&] {
      switch (bound) {
        case kHeaderBlock:
          return cause::Sprintf(
              "a connection sent a header block of more than %d bytes (MESH_GRPC_HEADER_BLOCK_LIMIT), or one "
              "that does not decode, and was ended with GOAWAY",
              b.header_block);
        case kHeaderList:
          return cause::Sprintf(
              "a request with headers of more than %d bytes (MESH_GRPC_METADATA_LIMIT) was refused with "
              "RESOURCE_EXHAUSTED",
              b.header_list);
        case kStreams:
          return cause::Sprintf("%d streams are open (MESH_GRPC_STREAM_LIMIT); a new one was refused",
                                b.open_streams);
        case kControl:
          return cause::Sprintf(
              "a connection sent more than %d control frames ahead of its work (MESH_GRPC_CONTROL_FRAMES) "
              "and was ended with ENHANCE_YOUR_CALM",
              static_cast<int64_t>(b.control_frames));
        case kStreamIdle:
          return cause::Sprintf(
              "a stream sent nothing for %d s (MESH_GRPC_STREAM_IDLE_TIMEOUT) and was reset",
              Seconds(b.stream_idle));
        default:
          return cause::Sprintf(
              "a connection sent no frame for %d s (MESH_GRPC_IDLE_TIMEOUT) before it opened, or after a "
              "frame the library refused, and was closed",
              Seconds(b.idle));
      }
    }();
    log::Warn(ctx, "GRPC on %s: %s; the next are not told until none comes for %d s", address, what,
              Seconds(kQuiet));
  }

  // Ends the episodes that have refused nothing for kQuiet.
  void Quiet(const macro::ContextPtr& ctx, const std::string& address, GuardClock::time_point now) {
    static const char* const kNames[kBounds] = {"connections ended for a header block",
                                                "requests refused for their headers",
                                                "streams refused for the port's count",
                                                "connections ended for control frames",
                                                "idle streams reset",
                                                "silent connections closed"};
    int64_t ended[kBounds] = {};
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < kBounds; ++i) {
        if (episodes[i].refused > 0 && now - episodes[i].last > kQuiet) {
          ended[i] = episodes[i].refused;
          episodes[i].refused = 0;
        }
      }
    }
    for (int i = 0; i < kBounds; ++i) {
      if (ended[i] > 0) log::Info(ctx, "GRPC on %s: quiet again, %d %s", address, ended[i], kNames[i]);
    }
  }
};

// One thread's connections.
class Front::Loop {
 public:
  explicit Loop(const Front& front) : front_(front), epoll_(sys::NewEpoll()), wake_(sys::NewWake()) {
    (void)sys::EpollControl(epoll_, EPOLL_CTL_ADD, wake_, EPOLLIN, nullptr);
    thread_ = std::thread([this] { Run(); });
  }
  ~Loop() {
    stop_.store(true);
    Wake();
    thread_.join();
    (void)sys::Close(epoll_);
    (void)sys::Close(wake_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Takes the connection (the peer's socket, our end of the pair); the loop adopts it.
  void Adopt(int peer, int mine, tool::PeerHold hold) {
    auto conn = std::make_unique<Conn>(front_, peer, mine, std::move(hold));
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(conn));
    }
    Wake();
  }

 private:
  struct Conn;
  // One side of a connection, as epoll knows it.
  struct Side {
    Conn* conn;
    bool peer;
    int fd;
    uint32_t events = 0;
  };
  struct Conn {
    Conn(const Front& f, int peer_fd, int mine_fd, tool::PeerHold h)
        : front(f),
          guard(f.options_.bounds, f.streams_.get(), GuardClock::now()),
          peer{this, true, peer_fd},
          mine{this, false, mine_fd},
          to_peer(peer_fd),
          to_library(mine_fd),
          hold(std::move(h)) {}
    ~Conn() {
      (void)sys::Close(peer.fd);
      if (mine.fd >= 0) (void)sys::Close(mine.fd);
      front.connections_->fetch_sub(1, std::memory_order_relaxed);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    const Front& front;
    FrameGuard guard;
    Side peer, mine;
    Outbox to_peer, to_library;
    tool::PeerHold hold;
    bool library_gone = false;  // the library closed its end
    bool dropped = false;       // closed; freed once the batch of events is done
    // Ending: nothing more goes either way, what the peer still sends is read and dropped.
    bool lingering = false;
    GuardClock::time_point linger_until{};
    size_t lingered = 0;  // bytes dropped meanwhile
  };
  // What a guard has refused so far.
  struct Counts {
    int64_t lists, streams, idle;
    FrameGuard::End end;
  };

  void Wake() { sys::Wake(wake_); }

  void Run() {
    std::vector<char> buffer(kReadSize);
    epoll_event events[256];
    auto next_tick = GuardClock::now() + kTick;
    while (!stop_.load()) {
      const int n = sys::EpollWait(epoll_, events, 256, static_cast<int>(kTick.count()));
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          sys::Drain(wake_);
          TakeIncoming();
          continue;
        }
        auto* side = static_cast<Side*>(events[i].data.ptr);
        // A connection closed earlier in this batch is freed only after it.
        if (side->conn->dropped) continue;
        Service(*side->conn, *side, events[i].events, buffer);
      }
      const auto now = GuardClock::now();
      if (now >= next_tick) {
        next_tick = now + kTick;
        Tick(now);
      }
      dropped_.clear();
    }
    conns_.clear();
    dropped_.clear();
    std::lock_guard lock(mu_);
    incoming_.clear();
  }

  void TakeIncoming() {
    std::vector<std::unique_ptr<Conn>> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(incoming_);
    }
    for (auto& owned : taken) {
      Conn* conn = owned.get();
      conns_.emplace(conn, std::move(owned));
      for (Side* side : {&conn->peer, &conn->mine}) {
        side->events = EPOLLIN;
        (void)sys::EpollControl(epoll_, EPOLL_CTL_ADD, side->fd, side->events, side);
      }
    }
  }

  // The events of one side: what it wrote is flushed, what it sent is read and guarded.
  void Service(Conn& c, Side& side, uint32_t events, std::vector<char>& buffer) {
    if (c.lingering) return Drain(c, buffer);
    const Counts before = CountsOf(c.guard);
    Outbox& toward = side.peer ? c.to_peer : c.to_library;
    if (events & EPOLLOUT) toward.Flush();
    const bool readable = side.peer ? c.to_library.Empty() && !c.guard.Deaf() : c.to_peer.Empty();
    if ((events & EPOLLIN) && readable) {
      const sys::Sys<size_t> got = sys::Recv(side.fd, buffer.data(), buffer.size());
      if (got.value > 0) {
        if (side.peer) {
          c.guard.FromPeer(buffer.data(), got.value, GuardClock::now(), c.to_library, c.to_peer);
        } else {
          c.guard.FromLibrary(buffer.data(), got.value, c.to_library, c.to_peer);
        }
      } else if (got.err != EAGAIN && got.err != EWOULDBLOCK) {
        if (side.peer) return Drop(c);
        LibraryGone(c);
      }
    } else if ((events & (EPOLLHUP | EPOLLERR)) && !(events & EPOLLIN)) {
      if (side.peer) return Drop(c);
      LibraryGone(c);
    }
    c.to_library.Commit();
    c.to_peer.Commit();
    Tell(before, c.guard);
    Settle(c);
  }

  // The library closed its end: what it sent goes out, then the connection closes.
  void LibraryGone(Conn& c) {
    if (c.library_gone) return;
    c.library_gone = true;
    (void)sys::EpollControl(epoll_, EPOLL_CTL_DEL, c.mine.fd, 0, nullptr);
    (void)sys::Close(c.mine.fd);
    c.mine.fd = -1;
  }

  // Closes the connection when it is over; else sets what epoll waits for on each side.
  void Settle(Conn& c) {
    if (c.lingering) return;
    if (c.to_peer.Failed() || c.to_library.Failed()) return Drop(c);
    if ((c.library_gone || c.guard.Finished()) && c.to_peer.Empty()) return Linger(c);
    const auto events = [](bool in, bool out) {
      return (in ? uint32_t{EPOLLIN} : 0u) | (out ? uint32_t{EPOLLOUT} : 0u);
    };
    Want(c.peer, events(c.to_library.Empty() && !c.guard.Deaf(), !c.to_peer.Empty()));
    if (!c.library_gone)
      Want(c.mine, events(c.to_peer.Empty() && !c.guard.Finished(), !c.to_library.Empty()));
  }

  void Want(Side& side, uint32_t events) {
    if (side.events == events) return;
    side.events = events;
    (void)sys::EpollControl(epoll_, EPOLL_CTL_MOD, side.fd, events, &side);
  }

  // Ends a connection whose last frames have gone to its peer: the peer is told the end of the
  // stream, the library's side is closed, and the connection closes once the peer ends its side
  // (or kLinger or kLingerBytes has passed).
  void Linger(Conn& c) {
    c.lingering = true;
    c.linger_until = GuardClock::now() + kLinger;
    (void)sys::Shutdown(c.peer.fd, SHUT_WR);
    LibraryGone(c);
    Want(c.peer, EPOLLIN);
  }

  // What a lingering peer still sends is read and dropped.
  void Drain(Conn& c, std::vector<char>& buffer) {
    for (;;) {
      const sys::Sys<size_t> got = sys::Recv(c.peer.fd, buffer.data(), buffer.size());
      if (got.value > 0) {
        c.lingered += got.value;
        if (c.lingered > kLingerBytes) return Drop(c);
        continue;
      }
      if (got.err == EAGAIN || got.err == EWOULDBLOCK) return;
      return Drop(c);
    }
  }

  // Closes the connection once the events of this batch are done with.
  void Drop(Conn& c) {
    if (c.dropped) return;
    c.dropped = true;
    (void)sys::EpollControl(epoll_, EPOLL_CTL_DEL, c.peer.fd, 0, nullptr);
    if (c.mine.fd >= 0) (void)sys::EpollControl(epoll_, EPOLL_CTL_DEL, c.mine.fd, 0, nullptr);
    const auto it = conns_.find(&c);
    dropped_.push_back(std::move(it->second));
    conns_.erase(it);
  }

  void Tick(GuardClock::time_point now) {
    std::vector<Conn*> all;
    all.reserve(conns_.size());
    for (auto& entry : conns_) all.push_back(entry.first);
    for (Conn* c : all) {
      if (c->lingering) {
        if (now >= c->linger_until) Drop(*c);
        continue;
      }
      const Counts before = CountsOf(c->guard);
      c->guard.Tick(now, c->to_library, c->to_peer);
      c->to_library.Commit();
      c->to_peer.Commit();
      Tell(before, c->guard);
      Settle(*c);
    }
    front_.episodes_->Quiet(front_.ctx_, front_.options_.address, now);
    if (this == front_.loops_.front().get()) GiveBack();
  }

  // The library frees the state of many streams at once when they end, and the allocator keeps
  // the pages: they go back to the system once most of the streams are gone.
  void GiveBack() {
    const int64_t open = front_.streams_->load(std::memory_order_relaxed);
    most_streams_ = std::max(most_streams_, open);
    if (most_streams_ >= kManyStreams && open <= most_streams_ / 4) {
      sys::TrimHeap();
      most_streams_ = open;
    }
  }

  static Counts CountsOf(const FrameGuard& g) {
    return {g.HeaderRefusals(), g.StreamRefusals(), g.IdleResets(), g.Ended()};
  }

  // Tells the episodes what the guard refused since before.
  void Tell(const Counts& before, const FrameGuard& g) {
    const Counts after = CountsOf(g);
    if (after.lists == before.lists && after.streams == before.streams && after.idle == before.idle &&
        after.end == before.end) {
      return;
    }
    Episodes& e = *front_.episodes_;
    const auto report = [&](GuardBound bound, int64_t count) {
      e.Refused(front_.ctx_, bound, count, front_.options_.address, front_.options_.bounds,
                GuardClock::now());
    };
    report(kHeaderList, after.lists - before.lists);
    report(kStreams, after.streams - before.streams);
    report(kStreamIdle, after.idle - before.idle);
    if (after.end == before.end) return;
    if (after.end == FrameGuard::End::kHeaderBlock || after.end == FrameGuard::End::kBadBlock)
      report(kHeaderBlock, 1);
    if (after.end == FrameGuard::End::kControlFrames) report(kControl, 1);
    if (after.end == FrameGuard::End::kSilent) report(kSilent, 1);
  }

  // Constant after construction.
  const Front& front_;
  const int epoll_;
  const int wake_;

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> incoming_;  // guarded by mu_
  // The loop thread's own.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> dropped_;
  int64_t most_streams_ = 0;  // the most streams open on the port since the last give-back
  std::thread thread_;
};

Front::Front(macro::ContextPtr ctx, Options options)
    : ctx_(std::move(ctx)),
      options_(std::move(options)),
      connections_(std::make_shared<std::atomic<int64_t>>(0)),
      streams_(std::make_shared<std::atomic<int64_t>>(0)),
      episodes_(std::make_shared<Episodes>()),
      peers_(options_.address, options_.per_peer) {
  for (int i = 0; i < std::max(1, options_.loops); ++i) loops_.push_back(std::make_unique<Loop>(*this));
}

Front::~Front() { loops_.clear(); }

bool Front::Room() const { return connections_->load(std::memory_order_relaxed) < options_.connections; }

void Front::Take(int fd, const std::string& peer, const std::function<void(int fd)>& give) {
  tool::PeerHold hold = peers_.Take(peer);
  int pair[2];
  if (!hold || sys::NewStreamPair(pair) != 0) {
    (void)sys::Close(fd);
    return;
  }
  connections_->fetch_add(1, std::memory_order_relaxed);
  give(pair[0]);
  loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->Adopt(fd, pair[1], std::move(hold));
}

Front::Options FrontSettings(const std::string& address, size_t header_list) {
  Front::Options o;
  o.address = address;
  GuardBounds& b = o.bounds;
  b.header_list = header_list;
  b.header_block = static_cast<size_t>(macro::EnvInt(
      64 << 10, 1, 1 << 24,
      {"MESH_GRPC_HEADER_BLOCK_LIMIT", "MESH-GRPC-HEADER-BLOCK-LIMIT", "mesh.grpc.header.block.limit",
       "mesh_grpc_header_block_limit", "mesh-grpc-header-block-limit"}));
  b.open_streams =
      macro::EnvInt(8192, 1, int64_t{1} << 40,
                    {"MESH_GRPC_STREAM_LIMIT", "MESH-GRPC-STREAM-LIMIT", "mesh.grpc.stream.limit",
                     "mesh_grpc_stream_limit", "mesh-grpc-stream-limit"});
  b.control_frames = static_cast<double>(
      macro::EnvInt(1000, 1, int64_t{1} << 40,
                    {"MESH_GRPC_CONTROL_FRAMES", "MESH-GRPC-CONTROL-FRAMES", "mesh.grpc.control.frames",
                     "mesh_grpc_control_frames", "mesh-grpc-control-frames"}));
  b.idle = std::chrono::seconds(
      macro::EnvInt(20, 1, 86400,
                    {"MESH_GRPC_IDLE_TIMEOUT", "MESH-GRPC-IDLE-TIMEOUT", "mesh.grpc.idle.timeout",
                     "mesh_grpc_idle_timeout", "mesh-grpc-idle-timeout"}));
  b.stream_idle = std::chrono::seconds(macro::EnvInt(
      30, 1, 86400,
      {"MESH_GRPC_STREAM_IDLE_TIMEOUT", "MESH-GRPC-STREAM-IDLE-TIMEOUT", "mesh.grpc.stream.idle.timeout",
       "mesh_grpc_stream_idle_timeout", "mesh-grpc-stream-idle-timeout"}));
  o.connections =
      macro::EnvInt(4096, 1, int64_t{1} << 40,
                    {"MESH_GRPC_CONNECTION_LIMIT", "MESH-GRPC-CONNECTION-LIMIT", "mesh.grpc.connection.limit",
                     "mesh_grpc_connection_limit", "mesh-grpc-connection-limit"});
  o.per_peer =
      macro::EnvInt(512, 0, int64_t{1} << 40,
                    {"MESH_GRPC_PEER_CONNECTIONS", "MESH-GRPC-PEER-CONNECTIONS", "mesh.grpc.peer.connections",
                     "mesh_grpc_peer_connections", "mesh-grpc-peer-connections"});
  o.loops = static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency() / 4, 1, 4));
  return o;
}

}  // namespace mesh::grpc
