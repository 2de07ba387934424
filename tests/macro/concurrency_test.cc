// Contexts ended, registered on and unregistered from many threads at once, and registry lookups
// racing with a test replacement. Run under ThreadSanitizer ("concurrency").
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "mesh/macro/plain_context.h"
#include "mesh/macro/registry.h"

namespace mesh::macro {
namespace {

constexpr int kThreads = 4;

// Returns only after every thread is joined, so a body may capture the caller's locals by
// reference and the caller may then read plain variables the threads wrote. A failing ASSERT
// inside a body leaves that body only, not the test.
void RunAll(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
  for (auto& th : pool) th.join();
}

// Each registration has one slot, and each slot must end with exactly one outcome: its callback
// ran, or an Unregister call returned true. Four threads register and unregister while a fifth
// cancels.
TEST(ContextConcurrencyTest, EveryCallbackRunsOnceUnlessUnregisteredFirst) {
  constexpr int kRounds = 100, kPerThread = 32;
  for (int round = 0; round < kRounds; ++round) {
    auto ctx = PlainContext::WithCancel(nullptr);
    // Sized once and never grown, since atomics cannot be moved to new storage.
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    // Plain ints are enough: each thread writes only its own block of 32 slots, thread 2 for
    // example 64 to 95, and they are read after the join.
    std::vector<int> kept_from_running(kThreads * kPerThread, 0);
    std::atomic<int> registered{0};
    RunAll(kThreads + 1, [&](int t) {
      // The extra body, t == 4, waits for 64 of the 128 registrations, so the cancel meets
      // callbacks already registered as well as some still to come.
      if (t == kThreads) {  // ends the context once about half the registrations are in
        while (registered.load() < kThreads * kPerThread / 2) std::this_thread::yield();
        ctx->Cancel();
        return;
      }
      // The seed differs for each round and thread, since t stays below 31: round 2 and thread 3
      // give 65.
      std::mt19937 rng(static_cast<unsigned>(round * 31 + t));
      std::vector<DoneCallback> handles;
      for (int i = 0; i < kPerThread; ++i) {
        int slot = t * kPerThread + i;
        handles.push_back(ctx->OnDone([&runs, slot](const cause::Error& err) {
          EXPECT_TRUE(err.Same(Canceled()));
          runs[slot].fetch_add(1);
        }));
        registered.fetch_add(1);
        if (rng() % 2 == 0) {
          int victim = static_cast<int>(rng() % handles.size());
          // The same victim can be drawn again, so the result is added, not assigned: a second
          // true for one handle would raise the count to 2 and fail the check below. Handle i
          // belongs to slot t * 32 + i because each pass pushes one handle.
          kept_from_running[t * kPerThread + victim] += handles[victim].Unregister() ? 1 : 0;
        }
      }
      // What is left is unregistered by the destructors, racing with the end.
      for (size_t i = 0; i < handles.size(); ++i) {
        // Called explicitly for each handle, because a destructor gives no result to count.
        // Handles already unregistered above must return false here.
        if (handles[i].Unregister()) kept_from_running[t * kPerThread + static_cast<int>(i)] += 1;
      }
    });
    for (size_t slot = 0; slot < runs.size(); ++slot) {
      ASSERT_LE(kept_from_running[slot], 1);
      // A sum of 0 means a lost callback, 2 one that ran although Unregister had claimed it.
      ASSERT_EQ(runs[slot].load() + kept_from_running[slot], 1) << "round " << round << " slot " << slot;
    }
  }
}

TEST(ContextConcurrencyTest, DeadlinesRaceWithCancelsAndEachContextEndsOnce) {
  constexpr int kContexts = 400;
  std::vector<std::shared_ptr<PlainContext>> contexts;
  std::vector<std::atomic<int>> runs(kContexts);
  std::vector<DoneCallback> handles;
  std::mt19937 rng(3);
  for (int i = 0; i < kContexts; ++i) {
    // Timeouts run from 0 to 1999 microseconds, so some contexts may end before OnDone is reached
    // on the next line. Their callbacks are still expected to run once.
    contexts.push_back(PlainContext::WithTimeout(nullptr, std::chrono::microseconds(rng() % 2000)));
    handles.push_back(contexts.back()->OnDone([&runs, i](const cause::Error&) { runs[i].fetch_add(1); }));
  }
  RunAll(kThreads, [&](int t) {
    // Threads take every fourth index, so each context is cancelled by one thread, 100 per thread,
    // and the deadline is its only rival.
    for (int i = t; i < kContexts; i += kThreads) contexts[i]->Cancel();
  });
  for (int i = 0; i < kContexts; ++i) {
    // The wait is bounded so that a lost end fails the test and does not hang it.
    ASSERT_EQ(contexts[i]->Done().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    cause::Error err = contexts[i]->Err();
    EXPECT_TRUE(err.Same(Canceled()) || err.Same(DeadlineExceeded()));
  }
  // A deadline that lost the race runs nothing later: wait for a context made after all of them.
  auto last = PlainContext::WithTimeout(nullptr, std::chrono::milliseconds(5));
  ASSERT_EQ(last->Done().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The handles are still alive here, so no callback has been dropped by a destructor and each
  // count must be exactly 1.
  for (int i = 0; i < kContexts; ++i) EXPECT_EQ(runs[i].load(), 1);
}

TEST(ContextConcurrencyTest, ChildrenComeAndGoWhileTheirParentEnds) {
  constexpr int kRounds = 50, kChildren = 50;
  for (int round = 0; round < kRounds; ++round) {
    // The deadline grows from 0 to 980 microseconds over the rounds, which moves the parent's end
    // to different points of the children's creation.
    auto parent = PlainContext::WithTimeout(nullptr, std::chrono::microseconds(round * 20));
    std::atomic<int> ended{0}, made{0};
    RunAll(kThreads, [&](int t) {
      std::vector<std::shared_ptr<PlainContext>> kept;
      std::vector<DoneCallback> handles;
      for (int i = 0; i < kChildren; ++i) {
        // The one-hour timeout cannot pass during the test, so a child ends by its own cancel or
        // through its parent.
        auto child = i % 2 ? PlainContext::WithCancel(parent)
                           : PlainContext::WithTimeout(parent, std::chrono::hours(1));
        made.fetch_add(1);
        // For i = 0, 6, 12 and so on the child is cancelled before OnDone registers, and its
        // callback must still be counted.
        if (i % 3 == 0) child->Cancel();
        if (i % 2 == 0) {  // kept to the end of the round, with a callback
          handles.push_back(child->OnDone([&](const cause::Error&) { ended.fetch_add(1); }));
          kept.push_back(std::move(child));
        }  // else dropped at once, perhaps while the parent ends it
      }
      // Ends the parent at the latest here, whether or not its deadline came first. Without an end
      // the kept children not cancelled above would wait in vain.
      if (t == 0) parent->Cancel();
      for (auto& child : kept) {
        // Waits while the handles are still in scope, since destroying one earlier could
        // unregister its callback and leave ended too low.
        ASSERT_EQ(child->Done().wait_for(std::chrono::seconds(30)), std::future_status::ready);
      }
    });
    EXPECT_EQ(made.load(), kThreads * kChildren);
    // Even indexes from 0 to 49 are kept, (50 + 1) / 2 = 25 per thread, so 100 callbacks in all.
    EXPECT_EQ(ended.load(), kThreads * ((kChildren + 1) / 2));
  }
}

// An event loop learns of the end of a context without a thread waiting for it: the end callback
// posts to the loop, which cancels the wait of its handler.
TEST(ContextConcurrencyTest, AnAsioHandlerLearnsOfTheEndOnItsOwnLoop) {
  namespace asio = boost::asio;
  for (bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel from another thread");
    asio::io_context io;
    // The hour-long wait gives the loop pending work and cannot expire in time, so only the cancel
    // can complete it, with operation_aborted.
    asio::steady_timer wait(io, std::chrono::hours(1));
    auto ctx = by_deadline ? PlainContext::WithTimeout(nullptr, std::chrono::milliseconds(20))
                           : PlainContext::WithCancel(nullptr);
    std::thread::id loop_thread;
    bool aborted = false;
    cause::Error seen;
    wait.async_wait([&](const boost::system::error_code& ec) {
      loop_thread = std::this_thread::get_id();
      aborted = ec == asio::error::operation_aborted;
    });
    DoneCallback on_end = ctx->OnDone([&](const cause::Error& err) {
      // The timer may not be touched from several threads at once, and this callback can run off
      // the loop's thread, so the cancel is posted. err is captured by value because the handler
      // runs after the callback's reference may be gone.
      asio::post(io, [&, err] {
        seen = err;
        wait.cancel();
      });
    });
    std::thread canceller;
    if (!by_deadline) canceller = std::thread([&] { ctx->Cancel(); });
    // Returns as soon as the loop has no work left, so 30 seconds is only the limit for a failure.
    // Handlers run on this thread, which the loop_thread check confirms.
    io.run_for(std::chrono::seconds(30));
    // Destroying a thread that is still joinable would terminate the process.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(loop_thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.Same(by_deadline ? DeadlineExceeded() : Canceled()));
  }
}

// The interface the registry lookups ask for. Its one value tells the caller which provider
// answered.
class Clock {
 public:
  static constexpr std::string_view kTypeName = "test.Clock";
  virtual ~Clock() = default;
  virtual int Tick() const = 0;
};

class FixedClock final : public Clock, public SPI {
 public:
  explicit FixedClock(int tick) : tick_(tick) {}
  // The name set here is the key that the lookups and the replacement use, so all three must
  // agree.
  std::shared_ptr<macro::Att> Att() const override {
    auto a = std::make_shared<macro::Att>();
    a->Name = "mesh-sys";
    return a;
  }
  int Tick() const override { return tick_; }

 private:
  int tick_;
};

// The provided clock ticks 1 and the replacement 2, so any other value, a null or a second list
// entry would show a half-made change.
TEST(RegistryConcurrencyTest, LookupsSeeTheGroupBeforeOrAfterAReplacement) {
  Registry r;
  r.Provide<Clock>(std::make_shared<FixedClock>(1));
  ServiceLoader& loader = r.Load<Clock>();
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::thread replacer([&] {
    for (int i = 0; i < 500; ++i) {
      // Lives for one pass of the loop: its destruction puts the provided clock back before the
      // next replacement starts.
      Replacement fake = loader.ReplaceForTest("mesh-sys", std::make_shared<FixedClock>(2));
    }
    stop = true;
  });
  RunAll(kThreads, [&](int) {
    // Makes at least 100 lookups per thread even if the replacer has finished, and goes on for as
    // long as it has not.
    for (int i = 0; i < 100 || !stop.load(); ++i) {
      auto clock = loader.GetAs<Clock>("mesh-sys");
      ASSERT_NE(clock, nullptr);
      int tick = clock->Tick();
      ASSERT_TRUE(tick == 1 || tick == 2);
      // A replacement takes the place of the provider with that name, so the list never grows to
      // two.
      ASSERT_EQ(loader.List().size(), 1u);
      lookups.fetch_add(1);
    }
  });
  replacer.join();
  EXPECT_EQ(loader.GetAs<Clock>("mesh-sys")->Tick(), 1);
  EXPECT_GT(lookups.load(), 0);
}

}  // namespace
}  // namespace mesh::macro
