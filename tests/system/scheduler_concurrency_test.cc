// The system scheduler on the wall clock under concurrent callers: one job per period key however
// many callers race for it, removals and emissions beside running jobs, and a shutdown beside them.
#include <gtest/gtest.h>

#include <thread>

#include "mesh/macro/plain_context.h"
#include "mesh/system/scheduler.h"
#include "support.h"

namespace mesh::system {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerConcurrency, RacingCallersGetOneJobPerKey) {
  auto listener = std::make_shared<testing::RecordingListener>("race", "*");
  SystemScheduler::Options options;
  options.jobs.workers = 4;
  options.sequence = [sequence = std::make_shared<testing::FakeSequence>()] { return sequence; };
  options.environ = [] { return std::shared_ptr<const types::Environ>(); };
  options.listeners = [listener] { return std::vector<std::shared_ptr<didor::Listener>>{listener}; };
  SystemScheduler s(options);
  macro::ContextPtr ctx = macro::PlainContext::Background();

  constexpr int kThreads = 8;
  constexpr int kKeys = 20;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        auto [id, err] = s.Period(ctx, 1s, testing::TopicOf("race", std::to_string(k)));
        EXPECT_FALSE(err);
        if (id != "race:" + std::to_string(k)) ids[t].push_back(id);
        (void)s.Emit(ctx, testing::TopicOf("race", "emit"));
        (void)s.Dump(ctx);
        auto timeout = std::make_shared<types::Timeout>();
        timeout->Binding = testing::TopicOf("race", "timeout");
        (void)s.Timeout(ctx, timeout, 0ns);
        (void)s.Cancel(ctx, "race:" + std::to_string((k + t) % kKeys));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  size_t scheduled = 0;
  for (const auto& of_thread : ids) scheduled += of_thread.size();
  EXPECT_EQ(scheduled, static_cast<size_t>(kKeys));
  // Every emission and every time-out at once reaches the listener, each once; the periodic jobs
  // run beside them as often as the clock has them.
  constexpr size_t kEach = kThreads * kKeys;
  EXPECT_EQ(listener->WaitFor(kEach, "timeout"), kEach);
  EXPECT_EQ(listener->CountOf("emit"), kEach);
  std::thread stopper([&] { EXPECT_FALSE(s.Shutdown(ctx, 3s)); });
  EXPECT_FALSE(s.Shutdown(ctx, 3s));
  stopper.join();
  auto [tags, err] = s.Dump(ctx);
  EXPECT_FALSE(err);
  EXPECT_TRUE(tags->empty());
}

}  // namespace
}  // namespace mesh::system
