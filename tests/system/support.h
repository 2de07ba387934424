// Test helpers of the scheduler: a clock moved by hand, a sequence of task ids and a listener that
// records what it gets.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mesh/didor/runtime.h"
#include "mesh/didor/services.h"
#include "mesh/system/scheduler.h"

namespace mesh::system::testing {

// 2024-05-01 08:30:00 UTC.
inline TimePoint May1() { return TimePoint(std::chrono::seconds(1714552200)); }

// Now() moves only by Advance; a waiter wakes when the clock passes its due time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = May1()) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint at) const override {
    Waiter self{lock.mutex(), &cv};
    {
      std::lock_guard l(mu_);
      if (now_ >= at) return;
      waiters_.push_back(self);
    }
    cv.wait(lock);
    std::lock_guard l(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->mutex == self.mutex && it->cv == self.cv) {
        waiters_.erase(it);
        break;
      }
    }
  }
  void Advance(std::chrono::nanoseconds d) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard l(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      waiters = waiters_;
    }
    // Taking the waiter's own mutex means it is inside its wait (or has not looked yet).
    for (const Waiter& w : waiters) {
      std::lock_guard l(*w.mutex);
      w.cv->notify_all();
    }
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };
  mutable std::mutex mu_;
  TimePoint now_;
  mutable std::vector<Waiter> waiters_;
};

// Task ids "T0000001", "T0000002", ...; or the error it was given.
class FakeSequence final : public didor::Sequence {
 public:
  cause::Result<std::string> Next(const macro::ContextPtr&, const std::string& kind,
                                  const int64_t& length) const override {
    std::lock_guard l(mu_);
    kinds.push_back(kind + "/" + std::to_string(length));
    if (fail) return {"", fail};
    char id[16];
    std::snprintf(id, sizeof id, "T%07d", ++count_);
    return {id, {}};
  }
  cause::Result<types::Strings> Section(const macro::ContextPtr&, const std::string&, const int64_t&,
                                        const int64_t&) const override {
    return {{}, cause::Errorf("not here")};
  }
  cause::Error fail;
  mutable std::vector<std::string> kinds;

 private:
  mutable std::mutex mu_;
  mutable int count_ = 0;
};

// Records every event; may answer with an error, throw, or block until released.
class RecordingListener final : public didor::Listener, public macro::SPI {
 public:
  RecordingListener(std::string topic, std::string code, std::string name = "recorder")
      : topic_(std::move(topic)), code_(std::move(code)), name_(std::move(name)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    return att;
  }
  didor::Btts Btt() const override {
    auto btt = std::make_shared<macro::Btt>();
    btt->Topic = topic_;
    btt->Code = code_;
    return {btt};
  }
  cause::Error Listen(const macro::ContextPtr&, const std::shared_ptr<types::Event>& event) const override {
    {
      std::unique_lock l(mu_);
      events_.push_back(event);
      ++in_flight_;
      cv_.notify_all();
      cv_.wait(l, [this] { return !blocking_; });
      --in_flight_;
    }
    if (on_listen) on_listen();
    if (throws) throw std::runtime_error(throws_text);
    return answer;
  }
  // Waits (up to a generous deadline) until at least n events came; gives how many did.
  size_t WaitFor(size_t n) const {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    return events_.size();
  }
  // As WaitFor, counting only the events of the topic code.
  size_t WaitFor(size_t n, const std::string& code) const {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return Of(code) >= n; });
    return Of(code);
  }
  size_t CountOf(const std::string& code) const {
    std::lock_guard l(mu_);
    return Of(code);
  }
  size_t WaitInFlight(int n) const {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return in_flight_ >= n; });
    return in_flight_;
  }
  std::vector<std::shared_ptr<types::Event>> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  size_t Count() const { return Events().size(); }
  void Block() {
    std::lock_guard l(mu_);
    blocking_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    blocking_ = false;
    cv_.notify_all();
  }

  cause::Error answer;
  bool throws = false;
  std::string throws_text;
  std::function<void()> on_listen;

 private:
  // REQUIRES: mu_ held.
  size_t Of(const std::string& code) const {
    size_t n = 0;
    for (const std::shared_ptr<types::Event>& event : events_) n += event->Binding->Code == code;
    return n;
  }

  const std::string topic_;
  const std::string code_;
  const std::string name_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::shared_ptr<types::Event>> events_;
  mutable int in_flight_ = 0;
  bool blocking_ = false;
};

inline std::shared_ptr<types::Topic> TopicOf(std::string topic, std::string code) {
  auto t = std::make_shared<types::Topic>();
  t->Topic = std::move(topic);
  t->Code = std::move(code);
  return t;
}

// The number of threads of this process.
inline int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// The number of threads of this process once it is n, or after 10 s: a joined thread stays listed
// for a moment after its join returns, until the kernel has released it.
inline int ThreadCountOnceAt(int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadCount() != n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ThreadCount();
}

}  // namespace mesh::system::testing
