#include "mesh/macro/plain_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mesh::macro {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: a wait on an event that must come, never a measure of speed.
constexpr seconds kPatience(30);

bool Ready(const std::shared_future<void>& done,
           std::chrono::nanoseconds wait = std::chrono::nanoseconds(0)) {
  return done.wait_for(wait) == std::future_status::ready;
}

// The errors an end callback saw, and on which threads.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<cause::Error> errs;
  std::vector<std::thread::id> threads;

  EndCallback Callback() {
    return [this](const cause::Error& err) {
      std::lock_guard lock(mu);
      errs.push_back(err);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return errs.size();
  }
  bool AwaitOne() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return !errs.empty(); });
  }
};

// One way of making a context and ending it, and the Err it must then give.
struct Ending {
  const char* name;
  std::function<std::shared_ptr<PlainContext>(milliseconds span)> make;  // span: of a deadline it has
  std::function<void(PlainContext&)> end;                                // null: it ends by itself
  const cause::Error& (*err)();
};

TEST(PlainContextTest, EndsOnceByEachCauseAndTellsEveryCallback) {
  std::shared_ptr<PlainContext> parent_of_child;
  const std::vector<Ending> endings = {
      {"cancel", [](milliseconds) { return PlainContext::WithCancel(nullptr); },
       [](PlainContext& c) { c.Cancel(); }, &Canceled},
      {"cancel before the deadline",
       [](milliseconds) { return PlainContext::WithTimeout(nullptr, std::chrono::hours(1)); },
       [](PlainContext& c) { c.Cancel(); }, &Canceled},
      {"deadline", [](milliseconds span) { return PlainContext::WithTimeout(nullptr, span); }, nullptr,
       &DeadlineExceeded},
      {"parent cancelled",
       [&](milliseconds) {
         parent_of_child = PlainContext::WithCancel(nullptr);
         return PlainContext::WithTimeout(parent_of_child, std::chrono::hours(1));
       },
       [&](PlainContext&) { parent_of_child->Cancel(); }, &Canceled},
      {"parent's deadline",
       [](milliseconds span) { return PlainContext::WithCancel(PlainContext::WithTimeout(nullptr, span)); },
       nullptr, &DeadlineExceeded},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    // A context that ends by itself is looked at before its deadline only when the look is seen to
    // come first on the timer's clock; a machine too slow for that makes it again, twice as long.
    using Steady = std::chrono::steady_clock;
    const Steady::time_point give_up = Steady::now() + kPatience;
    std::shared_ptr<PlainContext> ctx;
    std::optional<Seen> first, second;
    DoneCallback a, b;
    std::shared_future<void> done;
    bool live = false, pending = false;
    for (milliseconds span(20);; span *= 2) {
      ASSERT_LT(Steady::now(), give_up) << "never looked at a context before its deadline";
      const Steady::time_point made = Steady::now();
      ctx = e.make(span);
      first.emplace();
      second.emplace();
      a = ctx->OnDone(first->Callback());
      b = ctx->OnDone(second->Callback());
      done = ctx->Done();
      live = !ctx->Err();
      pending = !Ready(done);
      if (e.end || Steady::now() < made + span) break;
      // Its callbacks see into this attempt's records: they go only once both have run.
      ASSERT_TRUE(first->AwaitOne());
      ASSERT_TRUE(second->AwaitOne());
    }
    EXPECT_TRUE(live);
    EXPECT_TRUE(pending);

    if (e.end) e.end(*ctx);
    ASSERT_TRUE(Ready(done, kPatience));
    ASSERT_TRUE(first->AwaitOne());
    ASSERT_TRUE(second->AwaitOne());
    EXPECT_TRUE(ctx->Err().Same(e.err()));
    EXPECT_TRUE(first->errs[0].Same(e.err()));

    // Ending again changes nothing and runs nothing again.
    ctx->Cancel();
    EXPECT_TRUE(ctx->Err().Same(e.err()));
    EXPECT_EQ(first->Count(), 1u);
    EXPECT_EQ(second->Count(), 1u);
    EXPECT_FALSE(a.Unregister());  // it has run
    EXPECT_TRUE(Ready(ctx->Done()));
  }
}

TEST(PlainContextTest, ErrorTexts) {
  EXPECT_EQ(Canceled().Text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");
}

TEST(PlainContextTest, CallbacksRunInRegistrationOrderOnTheEndingThread) {
  auto ctx = PlainContext::WithCancel(nullptr);
  std::vector<int> order;
  std::vector<DoneCallback> handles;
  for (int i = 0; i < 5; ++i)
    handles.push_back(ctx->OnDone([&order, i](const cause::Error&) { order.push_back(i); }));
  std::thread::id ran_on;
  handles.push_back(ctx->OnDone([&](const cause::Error&) { ran_on = std::this_thread::get_id(); }));
  std::thread canceller([&] { ctx->Cancel(); });
  std::thread::id canceller_id = canceller.get_id();
  canceller.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ran_on, canceller_id);
}

TEST(PlainContextTest, RegistrationAfterTheEndRunsAtOnce) {
  auto ctx = PlainContext::WithCancel(nullptr);
  ctx->Cancel();
  Seen seen;
  DoneCallback handle = ctx->OnDone(seen.Callback());
  ASSERT_EQ(seen.Count(), 1u);  // before OnDone returned, on this thread
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(seen.errs[0].Same(Canceled()));
  EXPECT_FALSE(handle.Unregister());  // an empty handle

  // Also for a context made on a parent that has ended: it ends as it is made.
  auto child = PlainContext::WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_TRUE(child->Err().Same(Canceled()));
  auto late = PlainContext::WithDeadline(nullptr, std::chrono::system_clock::now() - seconds(1));
  EXPECT_TRUE(late->Err().Same(DeadlineExceeded()));
  EXPECT_TRUE(Ready(late->Done()));
}

TEST(PlainContextTest, UnregisterBeforeAndAfterTheEnd) {
  auto ctx = PlainContext::WithCancel(nullptr);
  Seen kept, dropped, destroyed, moved_over;
  DoneCallback keep = ctx->OnDone(kept.Callback());
  DoneCallback drop = ctx->OnDone(dropped.Callback());
  {
    DoneCallback scoped = ctx->OnDone(destroyed.Callback());  // unregistered by its destructor
  }
  DoneCallback target = ctx->OnDone(moved_over.Callback());
  target = ctx->OnDone([](const cause::Error&) {});  // the assignment unregisters the old one
  EXPECT_TRUE(drop.Unregister());
  EXPECT_FALSE(drop.Unregister());  // once
  DoneCallback moved = std::move(keep);
  EXPECT_FALSE(keep.Unregister());  // moved from: empty

  ctx->Cancel();
  EXPECT_EQ(kept.Count(), 1u);
  EXPECT_EQ(dropped.Count(), 0u);
  EXPECT_EQ(destroyed.Count(), 0u);
  EXPECT_EQ(moved_over.Count(), 0u);
  EXPECT_FALSE(moved.Unregister());  // after it ran
}

TEST(PlainContextTest, CallbacksMayUseTheContextTheyEnd) {
  auto ctx = PlainContext::WithCancel(nullptr);
  std::shared_ptr<PlainContext> owner = ctx;
  ctx.reset();
  std::weak_ptr<PlainContext> weak = owner;
  DoneCallback first, later, nested;
  bool own = true, other = false, later_ran = false, nested_ran = false;
  first = owner->OnDone([&](const cause::Error&) {
    own = first.Unregister();    // its own handle: no wait on itself
    other = later.Unregister();  // one still waiting: kept from running
    nested = owner->OnDone([&](const cause::Error&) { nested_ran = true; });  // ended: runs at once
    owner->Cancel();                                                          // a second end
    owner.reset();  // the last owner goes away while its callbacks run
  });
  later = owner->OnDone([&](const cause::Error&) { later_ran = true; });
  owner->Cancel();
  EXPECT_FALSE(own);
  EXPECT_TRUE(other);
  EXPECT_FALSE(later_ran);
  EXPECT_TRUE(nested_ran);
  EXPECT_TRUE(weak.expired());
}

TEST(PlainContextTest, UnregisterWaitsForACallbackRunningElsewhere) {
  auto ctx = PlainContext::WithCancel(nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, calling = false;
  std::atomic<bool> finished{false};
  DoneCallback handle = ctx->OnDone([&](const cause::Error&) {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait_for(lock, kPatience, [&] { return calling; });
    lock.unlock();
    // Gives an Unregister that does not wait every chance to return meanwhile; the outcome of
    // a correct one does not depend on it.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    finished = true;
  });
  std::thread ender([&] { ctx->Cancel(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return started; }));
  }
  bool finished_at_return = false, result = true;
  std::thread unregisterer([&] {
    {
      std::lock_guard lock(mu);
      calling = true;
    }
    cv.notify_all();
    result = handle.Unregister();
    finished_at_return = finished.load();
  });
  unregisterer.join();
  ender.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(finished_at_return);
}

TEST(PlainContextTest, DeadlinesOfChildrenAndParents) {
  using Clock = std::chrono::system_clock;
  Clock::time_point near = Clock::now() + seconds(600), far = near + seconds(600);
  auto parent = PlainContext::WithDeadline(nullptr, near);
  EXPECT_EQ(parent->Deadline(), near);
  EXPECT_EQ(PlainContext::WithDeadline(parent, far)->Deadline(), near);  // the parent's comes first
  auto nearer = near - seconds(300);
  EXPECT_EQ(PlainContext::WithDeadline(parent, nearer)->Deadline(), nearer);
  EXPECT_EQ(PlainContext::WithCancel(parent)->Deadline(), near);
  EXPECT_EQ(PlainContext::WithValue(parent, "k", Any::Of<int64_t>(1))->Deadline(), near);
  EXPECT_FALSE(PlainContext::WithCancel(nullptr)->Deadline());

  auto timed = PlainContext::WithTimeout(nullptr, seconds(60));
  ASSERT_TRUE(timed->Deadline());
  EXPECT_GT(*timed->Deadline(), Clock::now() + seconds(30));
  // Spans no clock can hold end never, and nothing overflows.
  EXPECT_FALSE(PlainContext::WithTimeout(nullptr, std::chrono::nanoseconds::max())->Err());
  EXPECT_FALSE(PlainContext::WithDeadline(nullptr, Clock::time_point::max())->Err());
  EXPECT_TRUE(PlainContext::WithDeadline(nullptr, Clock::time_point::min())->Err().Same(DeadlineExceeded()));

  // A child cancelled ends alone; its parent goes on.
  auto child = PlainContext::WithCancel(parent);
  child->Cancel();
  EXPECT_FALSE(parent->Err());
}

TEST(PlainContextTest, ContextsDroppedBeforeTheirDeadlineNeverEnd) {
  // A drop counts only when it is seen to come before the deadline on the timer's own clock; a
  // machine too slow for that tries again with a span twice as long.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point give_up = Steady::now() + kPatience;
  for (milliseconds span(10);; span *= 2) {
    ASSERT_LT(Steady::now(), give_up) << "never dropped a context before its deadline";
    Seen seen;
    DoneCallback handle;  // outlives its context
    std::weak_ptr<PlainContext> weak;
    const Steady::time_point made = Steady::now();  // the deadlines come at span after this, or later
    {
      auto dropped = PlainContext::WithTimeout(nullptr, span);
      handle = dropped->OnDone(seen.Callback());
      auto forgotten = PlainContext::WithTimeout(nullptr, span);
      weak = forgotten;
    }
    if (Steady::now() >= made + span) continue;  // the deadline may have come first
    EXPECT_TRUE(weak.expired());                 // the timer holds no owner
    // The timer goes on for the others; it ends this one after the dropped deadlines, earlier in
    // its order, have passed.
    auto kept = PlainContext::WithTimeout(nullptr, span);
    ASSERT_TRUE(Ready(kept->Done(), kPatience));
    EXPECT_EQ(seen.Count(), 0u);
    EXPECT_FALSE(handle.Unregister());
    return;
  }
}

TEST(PlainContextTest, BackgroundNeverEnds) {
  const ContextPtr& background = PlainContext::Background();
  EXPECT_EQ(background, PlainContext::Background());
  EXPECT_FALSE(background->Deadline());
  EXPECT_FALSE(background->Err());
  EXPECT_FALSE(Ready(background->Done()));
  bool ran = false;
  DoneCallback handle = background->OnDone([&](const cause::Error&) { ran = true; });
  EXPECT_FALSE(handle.Unregister());  // nothing was kept
  EXPECT_FALSE(ran);
  EXPECT_FALSE(background->Value(Any::Of<std::string>("k")).HasValue());
}

// A context with identifiers of its own, on a parent.
class Traced final : public ChildContext {
 public:
  explicit Traced(ContextPtr parent) : ChildContext(std::move(parent)) {}
  std::string GetSpanId() const override { return "0.1"; }
  int64_t GetTimestamp() const override { return 42; }
  std::string GetTraceId() const override { return "T"; }
};

TEST(PlainContextTest, ValuesByTextKeyThroughTheChain) {
  ContextPtr a = PlainContext::WithValue(nullptr, "mesh.a", Any::Of<std::string>("A"));
  ContextPtr b = PlainContext::WithValue(a, "mesh.b", Any::Of<int64_t>(2));
  auto cancel = PlainContext::WithCancel(b);
  auto traced = std::make_shared<Traced>(cancel);
  ContextPtr top = PlainContext::WithValue(traced, "mesh.a", Any::Of<std::string>("shadow"));

  struct Case {
    ContextPtr ctx;
    Any key;
    const char* text;    // the text value expected, or null
    int64_t number = 0;  // else the number expected (0: absent)
  };
  const std::vector<Case> cases = {
      {a, Any::Of<std::string>("mesh.a"), "A"},
      {b, Any::Of<std::string>("mesh.a"), "A"},
      {b, Any::Of<std::string>("mesh.b"), nullptr, 2},
      {cancel, Any::Of<std::string>("mesh.b"), nullptr, 2},
      {traced, Any::Of<std::string>("mesh.a"), "A"},
      {top, Any::Of<std::string>("mesh.a"), "shadow"},
      {top, Any::Of<std::string>("mesh.b"), nullptr, 2},
      {top, Any::Of<std::string>("mesh.c"), nullptr},
      {top, Any::Of<int64_t>(1), nullptr},  // not a text: nobody holds it
      {top, Any(), nullptr},
  };
  for (const Case& c : cases) {
    Any got = c.ctx->Value(c.key);
    if (c.text) {
      ASSERT_NE(got.As<std::string>(), nullptr);
      EXPECT_EQ(*got.As<std::string>(), c.text);
    } else if (c.number) {
      ASSERT_NE(got.As<int64_t>(), nullptr);
      EXPECT_EQ(*got.As<int64_t>(), c.number);
    } else {
      EXPECT_FALSE(got.HasValue());
    }
  }

  // Identifiers belong to the context that has them: a plain context on top gives none.
  EXPECT_EQ(traced->GetTraceId(), "T");
  EXPECT_EQ(top->GetTraceId(), "");
  EXPECT_EQ(top->GetSpanId(), "");
  EXPECT_EQ(top->GetTimestamp(), 0);

  // Value contexts and wrappers end with what they are made on.
  Seen seen_top, seen_traced;
  DoneCallback h1 = top->OnDone(seen_top.Callback());
  DoneCallback h2 = traced->OnDone(seen_traced.Callback());
  EXPECT_FALSE(top->Err());
  cancel->Cancel();
  EXPECT_EQ(seen_top.Count(), 1u);
  EXPECT_EQ(seen_traced.Count(), 1u);
  EXPECT_TRUE(top->Err().Same(Canceled()));
  EXPECT_TRUE(traced->Err().Same(Canceled()));
  EXPECT_TRUE(Ready(top->Done()));
  EXPECT_FALSE(a->Err());
}

}  // namespace
}  // namespace mesh::macro
