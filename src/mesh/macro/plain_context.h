// The plain context (background, cancellation, deadline, text-keyed values), the end signal that
// contexts keep, and the base of contexts that wrap a parent.
//
// PlainContext is the parent that call contexts are made on: Background() never ends; a child of
// WithCancel, WithDeadline or WithTimeout ends when Cancel is called, when its deadline passes or
// when its parent ends, whichever comes first, with that cause as its Err; a child of WithValue
// adds one value under a text key and ends with its parent. A plain context gives empty
// identifiers, also on top of a call context. Deadlines are kept by one timer thread of the
// process, started with the first deadline, so that nobody waits on a thread of its own.
//
// Thread-safe: every operation may be called from any thread. EndSignal takes its own mutex (mu_),
// never held while a callback runs; the deadline timer takes its own, never held while a context
// ends or a callback runs. Lock order: the timer's mutex, then an end signal's; never the reverse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mesh/macro/any.h"
#include "mesh/macro/context.h"

namespace mesh::macro {

// The end of a context: ends once, with an error, and then runs the callbacks registered before
// its end, in registration order, on the ending thread. Contexts hold it through a shared handle.
class EndSignal final : public std::enable_shared_from_this<EndSignal> {
 public:
  static std::shared_ptr<EndSignal> New() { return std::make_shared<EndSignal>(); }

  // Ends with err (which must be present) and runs the callbacks; false, and nothing happens,
  // when it has ended already. Callbacks may register, unregister and end contexts, this one too.
  bool End(cause::Error err) noexcept;
  bool Ended() const;
  // None while live.
  cause::Error Err() const;
  // Ready once ended; made on first use.
  std::shared_future<void> Done();
  // See Context::OnDone.
  DoneCallback OnDone(EndCallback fn);

 private:
  friend class DoneCallback;
  bool Unregister(uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable ran_;  // signalled when a callback has returned
  // Guarded by mu_:
  bool ended_ = false;
  cause::Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, EndCallback> waiting_;  // registered and not yet run, in registration order
  uint64_t running_ = 0;                     // the callback running now; 0 when none
  std::thread::id runner_;                   // the thread that runs the callbacks
  std::optional<std::promise<void>> done_;
  std::shared_future<void> done_future_;
};

class PlainContext final : public Context, public std::enable_shared_from_this<PlainContext> {
 public:
  using Clock = std::chrono::system_clock;

  // The empty root: never ends, has no deadline and no values. One for the process.
  static const ContextPtr& Background();
  // A child of parent (Background when null) that ends on Cancel or when parent ends.
  static std::shared_ptr<PlainContext> WithCancel(ContextPtr parent);
  // The same, also ending at deadline (at once when it has passed). A parent whose deadline comes
  // earlier keeps its own: the child then ends with the parent.
  static std::shared_ptr<PlainContext> WithDeadline(ContextPtr parent, Clock::time_point deadline);
  // WithDeadline at now + timeout, measured on the monotonic clock.
  static std::shared_ptr<PlainContext> WithTimeout(ContextPtr parent, std::chrono::nanoseconds timeout);
  // A child of parent (Background when null) whose Value(key) is value; other keys are looked up
  // in parent. It ends with parent and cannot be cancelled by itself.
  static ContextPtr WithValue(ContextPtr parent, std::string key, Any value);

  ~PlainContext() override;

  // Ends the context with Canceled(); nothing when it has ended or cannot end by itself.
  void Cancel();

  std::optional<Clock::time_point> Deadline() const override;
  std::shared_future<void> Done() const override;
  cause::Error Err() const override;
  DoneCallback OnDone(EndCallback fn) const override;
  std::string GetSpanId() const override { return {}; }
  int64_t GetTimestamp() const override { return 0; }
  std::string GetTraceId() const override { return {}; }
  // This context's own value when key is the text it was made with, else the parent's Value of
  // key; the absent value when nothing holds it.
  Any Value(const Any& key) const override;

  // Use the factories. Public only for std::make_shared.
  struct Private {};
  PlainContext(Private, ContextPtr parent, std::shared_ptr<EndSignal> end);

 private:
  friend class DeadlineTimer;
  static std::shared_ptr<PlainContext> Make(ContextPtr parent, std::optional<Clock::time_point> deadline,
                                            std::chrono::steady_clock::time_point steady);
  void EndWith(const cause::Error& err);

  // Constant after construction (the factories set them before the context is shared):
  ContextPtr parent_;               // null for Background
  std::shared_ptr<EndSignal> end_;  // null when the context ends only with its parent
  std::optional<Clock::time_point> deadline_;
  std::string key_;
  Any value_;
  bool has_value_ = false;
  DoneCallback parent_done_;   // ends this context when the parent ends
  bool own_deadline_ = false;  // the deadline timer may hold an entry for this context
  // Guarded by the deadline timer's mutex:
  struct TimerEntry {
    PlainContext* ctx;  // alive while the entry is in the timer: its destructor removes the entry
    std::weak_ptr<PlainContext> owner;
  };
  using TimerEntries = std::multimap<std::chrono::steady_clock::time_point, TimerEntry>;
  bool timed_ = false;  // timer_entry_ is in the timer
  TimerEntries::iterator timer_entry_;
};

// A context that ends with its parent and finds values there: the base of contexts that add
// identifiers or values of their own (a tunnelled connection's context, a call context).
class ChildContext : public Context {
 public:
  // parent: Background when null.
  explicit ChildContext(ContextPtr parent);

  std::optional<std::chrono::system_clock::time_point> Deadline() const override {
    return parent_->Deadline();
  }
  std::shared_future<void> Done() const override { return parent_->Done(); }
  cause::Error Err() const override { return parent_->Err(); }
  DoneCallback OnDone(EndCallback fn) const override { return parent_->OnDone(std::move(fn)); }
  Any Value(const Any& key) const override;

 protected:
  const ContextPtr& Parent() const { return parent_; }
  // Puts the context on another parent. REQUIRES: no other task uses the context meanwhile.
  void SetParent(ContextPtr parent);

 private:
  ContextPtr parent_;
};

}  // namespace mesh::macro
