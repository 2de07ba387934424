// The plain context, the end signal and the deadline timer.
#include "mesh/macro/plain_context.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace mesh::macro {

// ---- EndSignal ------------------------------------------------------------------------------

bool EndSignal::End(cause::Error err) noexcept {
  std::shared_ptr<EndSignal> self = shared_from_this();  // a callback may drop the last owner
  std::unique_lock lock(mu_);
  if (ended_) return false;
  ended_ = true;
  err_ = err;
  runner_ = std::this_thread::get_id();
  if (done_) done_->set_value();
  while (!waiting_.empty()) {
    auto first = waiting_.begin();
    running_ = first->first;
    EndCallback fn = std::move(first->second);
    waiting_.erase(first);
    lock.unlock();
    fn(err);
    fn = nullptr;  // what it holds is released outside the lock too
    lock.lock();
    running_ = 0;
    ran_.notify_all();
  }
  runner_ = std::thread::id();
  return true;
}

bool EndSignal::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

cause::Error EndSignal::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::shared_future<void> EndSignal::Done() {
  std::lock_guard lock(mu_);
  if (!done_future_.valid()) {
    done_.emplace();
    done_future_ = done_->get_future().share();
    if (ended_) done_->set_value();
  }
  return done_future_;
}

DoneCallback EndSignal::OnDone(EndCallback fn) {
  std::unique_lock lock(mu_);
  if (ended_) {
    cause::Error err = err_;
    lock.unlock();
    if (fn) fn(err);
    return {};
  }
  if (!fn) return {};
  uint64_t id = next_id_++;
  waiting_.emplace(id, std::move(fn));
  return DoneCallback(weak_from_this(), id);
}

bool EndSignal::Unregister(uint64_t id) {
  std::unique_lock lock(mu_);
  if (waiting_.erase(id) != 0) return true;
  if (running_ == id && runner_ != std::this_thread::get_id()) {
    ran_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

// ---- The deadline timer ---------------------------------------------------------------------

// One thread for the process that ends plain contexts at their deadlines. Made on first use and
// never destroyed; its thread starts with the first deadline, with every signal blocked.
class DeadlineTimer {
 public:
  using Steady = std::chrono::steady_clock;

  static DeadlineTimer& Get() {
    static DeadlineTimer* const timer = new DeadlineTimer();
    return *timer;
  }

  void Add(const std::shared_ptr<PlainContext>& ctx, Steady::time_point at) {
    std::lock_guard lock(mu_);
    if (ctx->end_->Ended()) return;
    bool earliest = entries_.empty() || at < entries_.begin()->first;
    ctx->timer_entry_ = entries_.emplace(at, PlainContext::TimerEntry{ctx.get(), ctx});
    ctx->timed_ = true;
    if (!started_) {
      started_ = true;
      StartThread();
    } else if (earliest) {
      wake_.notify_one();
    }
  }

  void Remove(PlainContext* ctx) {
    std::lock_guard lock(mu_);
    if (!ctx->timed_) return;
    entries_.erase(ctx->timer_entry_);
    ctx->timed_ = false;
  }

 private:
  void StartThread() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { Run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Run() {
    std::vector<std::shared_ptr<PlainContext>> due;
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      Steady::time_point now = Steady::now();
      // A copy: the entry may go while the lock is released.
      const Steady::time_point next = entries_.begin()->first;
      if (next > now) {
        wake_.wait_until(lock, next);
        continue;
      }
      while (!entries_.empty() && entries_.begin()->first <= now) {
        auto first = entries_.begin();
        first->second.ctx->timed_ = false;
        // An expired owner is in its destructor, which finds no entry left to remove.
        if (auto ctx = first->second.owner.lock()) due.push_back(std::move(ctx));
        entries_.erase(first);
      }
      lock.unlock();
      for (const auto& ctx : due) ctx->EndWith(DeadlineExceeded());
      due.clear();  // the last owner of a context may be here: its destructor takes mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_:
  PlainContext::TimerEntries entries_;
  bool started_ = false;
};

// ---- PlainContext ---------------------------------------------------------------------------

PlainContext::PlainContext(Private, ContextPtr parent, std::shared_ptr<EndSignal> end)
    : parent_(std::move(parent)), end_(std::move(end)) {}

PlainContext::~PlainContext() {
  if (own_deadline_) DeadlineTimer::Get().Remove(this);
}

const ContextPtr& PlainContext::Background() {
  static const ContextPtr* const background =
      new ContextPtr(std::make_shared<PlainContext>(Private{}, nullptr, nullptr));
  return *background;
}

std::shared_ptr<PlainContext> PlainContext::Make(ContextPtr parent, std::optional<Clock::time_point> deadline,
                                                 std::chrono::steady_clock::time_point steady) {
  auto ctx = std::make_shared<PlainContext>(Private{}, std::move(parent), EndSignal::New());
  std::optional<Clock::time_point> inherited = ctx->parent_ ? ctx->parent_->Deadline() : std::nullopt;
  if (deadline && inherited && *inherited <= *deadline) deadline.reset();  // the parent ends first
  ctx->deadline_ = deadline ? deadline : inherited;
  ctx->own_deadline_ = deadline.has_value();
  if (ctx->parent_) {
    // Runs at once when the parent has ended already.
    ctx->parent_done_ =
        ctx->parent_->OnDone([weak = std::weak_ptr<PlainContext>(ctx)](const cause::Error& err) {
          if (auto c = weak.lock()) c->EndWith(err);
        });
  }
  if (deadline) {
    if (steady <= std::chrono::steady_clock::now()) {
      ctx->EndWith(DeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(ctx, steady);
    }
  }
  return ctx;
}

std::shared_ptr<PlainContext> PlainContext::WithCancel(ContextPtr parent) {
  return Make(std::move(parent), std::nullopt, {});
}

namespace {
// A span of time that clocks can add without overflow: a deadline a century away never comes.
std::chrono::nanoseconds Bounded(std::chrono::nanoseconds span) {
  constexpr std::chrono::nanoseconds kCentury = std::chrono::hours(24 * 365 * 100);
  return std::clamp(span, -kCentury, kCentury);
}
}  // namespace

std::shared_ptr<PlainContext> PlainContext::WithDeadline(ContextPtr parent, Clock::time_point deadline) {
  Clock::time_point now = Clock::now();
  // A deadline after now is at most the clock's maximum away: the difference cannot overflow.
  std::chrono::nanoseconds left =
      deadline > now ? Bounded(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now))
                     : std::chrono::nanoseconds(-1);
  return Make(std::move(parent), deadline, std::chrono::steady_clock::now() + left);
}

std::shared_ptr<PlainContext> PlainContext::WithTimeout(ContextPtr parent, std::chrono::nanoseconds timeout) {
  timeout = Bounded(timeout);
  auto steady = std::chrono::steady_clock::now() + timeout;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  return Make(std::move(parent), deadline, steady);
}

ContextPtr PlainContext::WithValue(ContextPtr parent, std::string key, Any value) {
  auto ctx = std::make_shared<PlainContext>(Private{}, parent ? std::move(parent) : Background(), nullptr);
  ctx->key_ = std::move(key);
  ctx->value_ = std::move(value);
  ctx->has_value_ = true;
  return ctx;
}

void PlainContext::Cancel() { EndWith(Canceled()); }

void PlainContext::EndWith(const cause::Error& err) {
  if (!end_) return;
  std::shared_ptr<PlainContext> self = shared_from_this();  // a callback may drop the last owner
  if (end_->End(err) && own_deadline_) DeadlineTimer::Get().Remove(this);
}

std::optional<PlainContext::Clock::time_point> PlainContext::Deadline() const {
  if (end_ || !parent_) return deadline_;
  return parent_->Deadline();
}

std::shared_future<void> PlainContext::Done() const {
  if (end_) return end_->Done();
  if (parent_) return parent_->Done();
  // Background never ends: a promise that is never set, kept for the process.
  struct Never {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
  };
  static const Never* const never = new Never();
  return never->future;
}

cause::Error PlainContext::Err() const {
  if (end_) return end_->Err();
  return parent_ ? parent_->Err() : cause::Error();
}

DoneCallback PlainContext::OnDone(EndCallback fn) const {
  if (end_) return end_->OnDone(std::move(fn));
  if (parent_) return parent_->OnDone(std::move(fn));
  return {};  // never ends: nothing to keep
}

Any PlainContext::Value(const Any& key) const {
  if (has_value_) {
    if (const auto* text = key.As<std::string>(); text != nullptr && *text == key_) return value_;
  }
  return parent_ ? parent_->Value(key) : Any();
}

// ---- ChildContext ---------------------------------------------------------------------------

ChildContext::ChildContext(ContextPtr parent)
    : parent_(parent ? std::move(parent) : PlainContext::Background()) {}

Any ChildContext::Value(const Any& key) const { return parent_->Value(key); }

void ChildContext::SetParent(ContextPtr parent) {
  parent_ = parent ? std::move(parent) : PlainContext::Background();
}

}  // namespace mesh::macro
