// The memory budget of the calls in flight, and the trim.
#include "mesh/tool/memory.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>

#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/tool/platform.h"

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
    TrimHeap();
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
      TrimHeap();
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
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

bool MemoryBudget::Charge::Add(uint64_t bytes) {
  if (!budget_ || !budget_->Take(bytes, bytes_)) return false;
  bytes_ += bytes;
  return true;
}

void MemoryBudget::Charge::Release() {
  if (budget_ && bytes_) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

MemoryBudget::MemoryBudget(uint64_t limit, std::string setting, uint64_t trim_after)
    : limit_(limit ? limit : 1), setting_(std::move(setting)), trim_after_(trim_after) {}

uint64_t MemoryBudget::InFlight() const {
  std::lock_guard l(mu_);
  return in_flight_;
}

uint64_t MemoryBudget::Refused() const {
  std::lock_guard l(mu_);
  return refused_;
}

bool MemoryBudget::Take(uint64_t bytes, uint64_t own) {
  uint64_t in_flight = 0;
  bool trim = false, log = false;
  {
    std::lock_guard l(mu_);
    // A call alone in flight is never refused: the bound of its route holds it, and the budget
    // only keeps calls from adding up.
    if (in_flight_ == own || (in_flight_ <= limit_ && bytes <= limit_ - in_flight_)) {
      in_flight_ += bytes;
      since_trim_ += bytes;
      return true;
    }
    ++refused_;
    // What was refused may have been held a while all the same (a gRPC message is read whole
    // before it is charged): with nothing in flight, no end of a call would give it back.
    since_trim_ += bytes;
    if (in_flight_ == 0 && since_trim_ >= trim_after_) {
      since_trim_ = 0;
      trim = true;
    }
    if (!episode_refused_++) {
      log = true;
      in_flight = in_flight_;
    }
  }
  if (trim) GiveBackMemory();
  if (!log) return false;
  log::Warn0(
      "Memory of the calls in flight at %d of %d bytes (%s): refusing a call of %d bytes, and others, "
      "until the calls in flight end",
      in_flight, limit_, setting_, bytes);
  return false;
}

void MemoryBudget::Give(uint64_t bytes) {
  uint64_t refused = 0;
  bool trim = false;
  {
    std::lock_guard l(mu_);
    in_flight_ -= bytes;
    if (in_flight_) return;
    refused = episode_refused_;
    episode_refused_ = 0;
    if (since_trim_ >= trim_after_) {
      since_trim_ = 0;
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
    return new MemoryBudget(static_cast<uint64_t>(bytes), "MESH_CALL_MEMORY_BUDGET");
  }();
  return *budget;
}

}  // namespace mesh::tool
