// Tests of the bounded worker pool.
#include "mesh/tool/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace mesh::tool {
namespace {

using namespace std::chrono_literals;

TEST(PoolTest, TasksRunAtOnceUpToCapacity) {
  Pool pool(4);
  std::latch all_running(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    pool.Submit([&all_running, released] {
      all_running.count_down();
      released.wait();
    });
  }
  all_running.wait();  // four tasks run side by side on four workers
  EXPECT_EQ(pool.Running(), 4u);
  release.set_value();
}

TEST(PoolTest, SubmitWaitsWhileAllWorkersAreBusy) {
  Pool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) pool.Submit([released] { released.wait(); });
  std::atomic<bool> submitted{false};
  std::atomic<bool> third_ran{false};
  std::thread submitter([&] {
    pool.Submit([&] { third_ran = true; });
    submitted = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(submitted.load());  // still waiting for a free worker
  release.set_value();
  submitter.join();
  EXPECT_TRUE(submitted.load());
  while (!third_ran.load()) std::this_thread::sleep_for(1ms);
}

TEST(PoolTest, FailingTaskIsLoggedAndFreesItsWorker) {
  Pool pool(1);
  testing::internal::CaptureStdout();
  pool.Submit([] { throw std::runtime_error("boom in task"); });
  std::promise<void> done;
  pool.Submit([&] { done.set_value(); });  // runs only once the failed task freed the one worker
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  pool.Submit([] { throw std::string("text thrown by a task"); });
  pool.Submit([] { throw 42; });
  std::promise<void> again;
  pool.Submit([&] { again.set_value(); });
  ASSERT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_THAT(logged, testing::HasSubstr("boom in task"));
  EXPECT_THAT(logged, testing::HasSubstr("text thrown by a task"));
}

TEST(PoolTest, IdleWorkersEndAndNewOnesStart) {
  Pool pool(2, 20ms);
  std::atomic<int> ran{0};
  for (int round = 0; round < 3; ++round) {
    pool.Submit([&] { ran++; });
    std::this_thread::sleep_for(60ms);  // longer than the idle time: the worker has ended
  }
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pool.Running(), 0u);
}

TEST(PoolTest, ManySubmittersManyTasks) {
  Pool pool(8);
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) pool.Submit([&] { ran++; });
    });
  }
  for (auto& s : submitters) s.join();
  while (pool.Running() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 4000);
}

TEST(PoolTest, SharedPoolCapacity) {
  const size_t cap = SharedRoutines().Cap();
  EXPECT_GE(cap, 100u);
  EXPECT_EQ(cap % 100, 0u);
  EXPECT_EQ(&SharedRoutines(), &SharedRoutines());
  std::promise<int> answer;
  SharedRoutines().Submit([&] { answer.set_value(7); });
  EXPECT_EQ(answer.get_future().get(), 7);
}

}  // namespace
}  // namespace mesh::tool
