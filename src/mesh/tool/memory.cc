// The memory budget of the calls in flight, and the trim.
#include "mesh/tool/memory.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/sys/process.h"

namespace mesh::tool {
namespace {

using Clock = std::chrono::steady_clock;

// The shortest time between two trims: a trim walks the whole heap.
constexpr auto kTrimGap = std::chrono::seconds(1);
// How long a trim waits after it is asked for, so that what the callers are freeing is free.
constexpr auto kTrimDelay = std::chrono::milliseconds(200);

// Runs the trims on a thread of its own, so that the task that asks for one never waits for it.
class Trimmer {
 public:
  Trimmer() {
    try {
      std::thread([this] { Run(); }).detach();
      threaded_ = true;
    } catch (const std::system_error&) {
      // No thread to be had (a pids limit): the callers trim themselves, as often as allowed.
    }
  }

  void Ask() {
    std::unique_lock l(mu_);
    if (threaded_) {
      due_ = true;
      wake_.notify_one();
      return;
    }
    const Clock::time_point now = Clock::now();
    if (now - last_ < kTrimGap) return;
    last_ = now;
    l.unlock();
    sys::TrimHeap();
  }

 private:
  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      wake_.wait(l, [this] { return due_; });
      const Clock::time_point at = std::max(last_ + kTrimGap, Clock::now() + kTrimDelay);
      while (Clock::now() < at) wake_.wait_until(l, at);
      due_ = false;
      l.unlock();
      sys::TrimHeap();
      l.lock();
      last_ = Clock::now();
    }
  }

  std::mutex mu_;
  // Guarded by mu_.
  std::condition_variable wake_;
  bool due_ = false;
  bool threaded_ = false;
  Clock::time_point last_{};
};

Trimmer& TheTrimmer() {
  static Trimmer* const trimmer = new Trimmer;
  return *trimmer;
}

}  // namespace

void GiveBackMemory() { TheTrimmer().Ask(); }

MemoryBudget::Charge& MemoryBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    peer_ = std::exchange(other.peer_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool MemoryBudget::Charge::Add(uint64_t bytes) {
  if (!budget_ || !budget_->Take(bytes, bytes_, true)) return false;
  if (peer_) {
    std::lock_guard l(budget_->peers_mu_);
    peer_->held += bytes;
  }
  bytes_ += bytes;
  return true;
}

MemoryBudget::Outcome MemoryBudget::Charge::Try(uint64_t bytes) {
  if (!budget_) return Outcome::kBusy;
  const Outcome out = budget_->TryTake(bytes, bytes_, peer_);
  if (out == Outcome::kTaken) bytes_ += bytes;
  return out;
}

void MemoryBudget::Charge::Return(uint64_t bytes) {
  bytes = std::min(bytes, bytes_);
  if (!budget_ || !bytes) return;
  bytes_ -= bytes;
  if (peer_) budget_->GivePeer(peer_, bytes, false);
  budget_->Give(bytes);
}

void MemoryBudget::Charge::Release() {
  if (budget_) {
    if (peer_) budget_->GivePeer(peer_, bytes_, true);
    if (bytes_) budget_->Give(bytes_);
  }
  budget_ = nullptr;
  peer_ = nullptr;
  bytes_ = 0;
}

MemoryBudget::MemoryBudget(uint64_t limit, std::string setting, uint64_t trim_after, uint64_t share,
                           std::string share_setting)
    : limit_(limit ? limit : 1),
      setting_(std::move(setting)),
      trim_after_(trim_after),
      share_(std::clamp<uint64_t>(share, 1, limit_)),
      share_setting_(std::move(share_setting)) {}

MemoryBudget::Charge MemoryBudget::Open(std::string_view peer) {
  std::lock_guard l(peers_mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    it = peers_.emplace(std::string(peer), Peer{}).first;
    it->second.name = it->first;
  }
  ++it->second.charges;
  return Charge(this, &it->second);
}

uint64_t MemoryBudget::InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

uint64_t MemoryBudget::HeldBy(std::string_view peer) const {
  std::lock_guard l(peers_mu_);
  const auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.held;
}

uint64_t MemoryBudget::Refused() const {
  std::lock_guard l(mu_);
  return refused_;
}

bool MemoryBudget::Fit(uint64_t bytes, uint64_t own, bool alone) {
  uint64_t now = in_flight_.load(std::memory_order_relaxed);
  // A call alone in flight may be taken (when asked): the bound of its route holds it, and the
  // budget only keeps calls from adding up.
  while ((alone && now == own) || (now <= limit_ && bytes <= limit_ - now)) {
    if (in_flight_.compare_exchange_weak(now, now + bytes, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
      since_trim_.fetch_add(bytes, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

bool MemoryBudget::Take(uint64_t bytes, uint64_t own, bool alone) {
  if (Fit(bytes, own, alone)) return true;
  uint64_t in_flight = 0;
  bool trim = false, log = false;
  {
    std::lock_guard l(mu_);
    // Calls may have ended since: a refusal is decided under the lock that ends episodes.
    if (Fit(bytes, own, alone)) return true;
    in_flight = in_flight_.load(std::memory_order_relaxed);
    ++refused_;
    // What was refused may have been held a while all the same (a gRPC message is read whole
    // before it is charged): with nothing in flight, no end of a call would give it back.
    const uint64_t since = since_trim_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (in_flight == 0 && since >= trim_after_) {
      since_trim_.fetch_sub(since, std::memory_order_relaxed);
      trim = true;
    }
    log = !episode_refused_++;
  }
  if (trim) GiveBackMemory();
  if (!log) return false;
  log::Warn0(
      "Memory of the calls in flight at %d of %d bytes (%s): refusing a call of %d bytes, and others, "
      "until the calls in flight end",
      in_flight, limit_, setting_, bytes);
  return false;
}

MemoryBudget::Outcome MemoryBudget::TryTake(uint64_t bytes, uint64_t own, Peer* peer) {
  if (bytes > share_ || own > share_ - bytes) {
    std::lock_guard l(mu_);
    ++refused_;
    return Outcome::kTooLarge;
  }
  if (!peer) return Take(bytes, own, false) ? Outcome::kTaken : Outcome::kBusy;
  uint64_t held = 0;
  bool log = false;
  {
    std::lock_guard l(peers_mu_);
    if (peer->held <= share_ && bytes <= share_ - peer->held) {
      if (!Take(bytes, own, false)) return Outcome::kBusy;
      peer->held += bytes;
      return Outcome::kTaken;
    }
    held = peer->held;
    log = !peer->refused++;
    std::lock_guard r(mu_);
    ++refused_;
  }
  if (log)
    log::Warn0(
        "Memory of the calls in flight: peer %s holds %d bytes, past its share of %d with %d more (%s): "
        "refusing its calls until it holds %d",
        peer->name, held, share_, bytes, share_setting_, share_ / 2);
  return Outcome::kBusy;
}

void MemoryBudget::GivePeer(Peer* peer, uint64_t bytes, bool closing) {
  std::string name;
  uint64_t refused = 0;
  {
    std::lock_guard l(peers_mu_);
    peer->held -= bytes;
    if (closing) --peer->charges;
    if (peer->refused && (peer->held <= share_ / 2 || peer->charges == 0)) {
      refused = std::exchange(peer->refused, 0);
      name = peer->name;
    }
    if (peer->charges == 0) peers_.erase(peers_.find(peer->name));
  }
  if (refused)
    log::Info0(
        "Memory of the calls in flight: peer %s back under half its share; %d of its calls were refused",
        name, refused);
}

void MemoryBudget::Give(uint64_t bytes) {
  if (in_flight_.fetch_sub(bytes, std::memory_order_acq_rel) != bytes) return;
  uint64_t refused = 0;
  bool trim = false;
  {
    // Nothing in flight: the episode of refusals, if one runs, ends here.
    std::lock_guard l(mu_);
    refused = episode_refused_;
    episode_refused_ = 0;
    const uint64_t since = since_trim_.load(std::memory_order_relaxed);
    if (since >= trim_after_) {
      since_trim_.fetch_sub(since, std::memory_order_relaxed);
      trim = true;
    }
  }
  if (refused) log::Info0("Memory of the calls in flight back to none: %d calls were refused", refused);
  if (trim) GiveBackMemory();
}

MemoryBudget& CallMemory() {
  static MemoryBudget* const budget = [] {
    const int64_t bytes =
        macro::EnvInt(static_cast<int64_t>(kDefaultCallMemory), 1, std::numeric_limits<int64_t>::max(),
                      {"MESH_CALL_MEMORY_BUDGET", "MESH-CALL-MEMORY-BUDGET", "mesh.call.memory.budget",
                       "mesh_call_memory_budget", "mesh-call-memory-budget"});
    const int64_t percent =
        macro::EnvInt(kDefaultCallMemoryShare, 1, 100,
                      {"MESH_CALL_MEMORY_SHARE", "MESH-CALL-MEMORY-SHARE", "mesh.call.memory.share",
                       "mesh_call_memory_share", "mesh-call-memory-share"});
    const uint64_t limit = static_cast<uint64_t>(bytes);
    // Within 64 bits for any limit: a hundredth first, then the percent.
    const uint64_t share =
        limit / 100 * static_cast<uint64_t>(percent) + limit % 100 * static_cast<uint64_t>(percent) / 100;
    return new MemoryBudget(limit, "MESH_CALL_MEMORY_BUDGET", MemoryBudget::kTrimAfter, share,
                            "MESH_CALL_MEMORY_SHARE");
  }();
  return *budget;
}

RoomPool::RoomPool(uint64_t limit, std::chrono::milliseconds idle, bool sweeper)
    : limit_(limit), idle_(idle) {
  if (limit_ == 0) return;
  if (!sweeper) {
    keeping_ = true;
    return;
  }
  try {
    sweeper_ = std::thread([this] { Run(); });
    keeping_ = true;
  } catch (const std::system_error&) {
    // No thread to free the idle rooms: none is kept.
  }
}

RoomPool::~RoomPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

RoomPool::Lease::~Lease() {
  if (pool_) pool_->Give(std::move(text_));
}

RoomPool::Lease RoomPool::Take(size_t bytes) {
  std::string text;
  // A record too small to be kept takes no large room from a larger one.
  if (bytes >= kMinRoom) {
    std::lock_guard l(mu_);
    auto best = rooms_.end();
    for (auto it = rooms_.begin(); it != rooms_.end(); ++it)
      if (it->text.capacity() >= bytes &&
          (best == rooms_.end() || it->text.capacity() < best->text.capacity()))
        best = it;
    if (best != rooms_.end()) {
      kept_ -= best->text.capacity();
      text = std::move(best->text);
      rooms_.erase(best);
    }
  }
  text.clear();
  return Lease(this, std::move(text));
}

void RoomPool::Give(std::string text) {
  const uint64_t room = text.capacity();
  std::vector<Room> freed;  // freed outside the lock
  {
    std::lock_guard l(mu_);
    if (!keeping_ || room < kMinRoom || room > limit_) return;
    text.clear();
    while (kept_ + room > limit_) PopOldest(freed);
    kept_ += room;
    rooms_.push_back({std::move(text), Clock::now()});
  }
  wake_.notify_all();
}

uint64_t RoomPool::Kept() const {
  std::lock_guard l(mu_);
  return kept_;
}

void RoomPool::Sweep(Clock::time_point now) {
  std::vector<Room> freed;  // freed outside the lock
  {
    std::lock_guard l(mu_);
    while (!rooms_.empty() && rooms_.front().given + idle_ <= now) PopOldest(freed);
  }
}

void RoomPool::PopOldest(std::vector<Room>& freed) {
  kept_ -= rooms_.front().text.capacity();
  freed.push_back(std::move(rooms_.front()));
  rooms_.erase(rooms_.begin());
}

void RoomPool::Run() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (rooms_.empty()) {
      wake_.wait(l);
      continue;
    }
    // The room given back longest ago is the first to fall idle.
    const Clock::time_point due = rooms_.front().given + idle_;
    if (Clock::now() < due) {
      wake_.wait_until(l, due);
      continue;
    }
    l.unlock();
    Sweep(Clock::now());
    l.lock();
  }
}

RoomPool& UploadRooms() {
  static RoomPool* const pool = [] {
    const int64_t mib =
        macro::EnvInt(kDefaultUploadKeepMiB, 0, int64_t{1} << 20,
                      {"MESH_HTTP_UPLOAD_KEEP", "MESH-HTTP-UPLOAD-KEEP", "mesh.http.upload.keep",
                       "mesh_http_upload_keep", "mesh-http-upload-keep"});
    return new RoomPool(static_cast<uint64_t>(mib) << 20, kUploadKeepIdle);
  }();
  return *pool;
}

}  // namespace mesh::tool
