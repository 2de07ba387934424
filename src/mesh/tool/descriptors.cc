// The process's file descriptors and the listeners that take them.
#include "mesh/tool/descriptors.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>

#include "mesh/cause/format.h"
#include "mesh/cause/strings.h"
#include "mesh/macro/env.h"
#include "mesh/sys/process.h"
#include "mesh/sys/socket.h"

namespace mesh::tool {

namespace {

constexpr int64_t kDefaultReserve = 256;
// A count this recent that found no room is taken again instead of a new one: listeners that all
// wait for room do not each read the whole table.
constexpr std::chrono::milliseconds kRecount{10};

int64_t ReserveSetting() {
  static const int64_t reserve =
      macro::EnvInt(kDefaultReserve, 0, std::numeric_limits<int64_t>::max(),
                    {"MESH_DESCRIPTOR_RESERVE", "MESH-DESCRIPTOR-RESERVE", "mesh.descriptor.reserve",
                     "mesh_descriptor_reserve", "mesh-descriptor-reserve"});
  return reserve;
}

// The accepts that may go on without a new count, and the last count.
struct Gauge {
  std::atomic<int64_t> credit{0};
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> limit{0};
  std::mutex mu;                                    // one count at a time
  std::chrono::steady_clock::time_point counted{};  // guarded by mu: the last count that found no room
};

Gauge& TheGauge() {
  static Gauge* const gauge = new Gauge();
  return *gauge;
}

bool TakeCredit(Gauge& g) {
  int64_t credit = g.credit.load(std::memory_order_relaxed);
  while (credit > 0) {
    if (g.credit.compare_exchange_weak(credit, credit - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// Whether a listener may take one more connection now, keeping the reserve free.
bool Room() {
  const int64_t reserve = DescriptorReserve();
  if (reserve == 0) return true;
  Gauge& g = TheGauge();
  if (TakeCredit(g)) return true;
  std::lock_guard lock(g.mu);
  if (TakeCredit(g)) return true;  // counted by another listener meanwhile
  const auto now = std::chrono::steady_clock::now();
  if (now - g.counted < kRecount) return false;
  const DescriptorCount count = CountDescriptors();
  g.open.store(count.open, std::memory_order_relaxed);
  g.limit.store(count.limit, std::memory_order_relaxed);
  const int64_t room = count.open < 0 ? 0 : count.limit - reserve - count.open;
  if (room > 0) {
    g.credit.store(std::max<int64_t>(room / 4, 1) - 1, std::memory_order_relaxed);
    return true;
  }
  g.counted = now;
  return false;
}

// Whether there is room now, and the last count that decided it.
struct Judged {
  bool room = false;
  int64_t open = 0;
  int64_t limit = 0;
};
Judged Judge() {
  Judged out;
  out.room = Room();
  const Gauge& g = TheGauge();
  out.open = g.open.load(std::memory_order_relaxed);
  out.limit = g.limit.load(std::memory_order_relaxed);
  return out;
}

// The line that tells the start of a shortage: "<subject>: <verb>, ..." with the count.
std::string ShortLine(const std::string& subject, const char* verb, const Judged& j) {
  return j.open < 0 ? cause::Sprintf("%s: %s, no descriptor left of %d", subject, verb, j.limit)
                    : cause::Sprintf("%s: %s, %d of %d descriptors open, %d kept in reserve", subject, verb,
                                     j.open, j.limit, DescriptorReserve());
}

}  // namespace

int64_t DescriptorReserve() {
  const int64_t reserve = ReserveSetting();
  return std::min(reserve, sys::DescriptorSoftLimit() / 2);
}

DescriptorCount CountDescriptors() {
  DescriptorCount count;
  count.limit = sys::DescriptorSoftLimit();
  count.open = sys::OpenDescriptors();
  return count;
}

void RecountDescriptors() {
  Gauge& g = TheGauge();
  std::lock_guard lock(g.mu);
  g.credit.store(0, std::memory_order_relaxed);
  g.counted = {};
}

AcceptGate::AcceptGate(std::string address) : address_(std::move(address)) {}

AcceptGate::Step AcceptGate::Before() {
  Step step;
  const Judged now = Judge();
  if (now.room) {
    step.accept = true;
    if (short_) {
      short_ = false;
      step.info =
          cause::Sprintf("accept tcp %s: resumed, %d of %d descriptors open", address_, now.open, now.limit);
    }
    return step;
  }
  step.pause = kShortPause;
  if (!short_) {
    short_ = true;
    step.warn = ShortLine("accept tcp " + address_, "paused", now);
  }
  return step;
}

bool AcceptGate::Passes(int err) { return err == ECONNABORTED || err == EPROTO || err == EPERM; }

AcceptGate::Step AcceptGate::Failed(int err) {
  Step step;
  step.pause = backoff_;
  backoff_ = std::min(backoff_ * 2, kLastPause);
  // The next accept counts again: something took the descriptors that the credit was counting on.
  TheGauge().credit.store(0, std::memory_order_relaxed);
  if (!failing_) {
    failing_ = true;
    step.warn = cause::Sprintf("accept tcp %s: accept: %s; paused", address_, sys::LowerErrnoText(err));
  }
  return step;
}

OpenGate::OpenGate(std::string what) : what_(std::move(what)) {}

OpenGate::Step OpenGate::Before() {
  Step step;
  const Judged now = Judge();
  if (now.room) {
    step.open = true;
    if (refused_.load(std::memory_order_relaxed) > 0) {
      if (const int64_t refused = refused_.exchange(0); refused > 0) {
        step.info = cause::Sprintf("%s: resumed, %d of %d descriptors open; %d refused", what_, now.open,
                                   now.limit, refused);
      }
    }
    return step;
  }
  if (refused_.fetch_add(1) == 0) step.warn = ShortLine(what_, "refused", now);
  return step;
}

AcceptGate::Step AcceptGate::Accepted() {
  Step step;
  step.accept = true;
  backoff_ = kFirstPause;
  if (failing_) {
    failing_ = false;
    step.info = cause::Sprintf("accept tcp %s: resumed", address_);
  }
  return step;
}

}  // namespace mesh::tool
