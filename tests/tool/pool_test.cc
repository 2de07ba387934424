// Tests of the bounded worker pool.
#include "mesh/tool/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace mesh::tool {
namespace {

using namespace std::chrono_literals;

// Whether the thread tid is still one of this process's.
bool ThreadRuns(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// Keeps n workers of pool busy (through Post when post is set, else Submit) until the promise
// given back is set; returns once all n run.
std::promise<void> Occupy(Pool& pool, int n, bool post = false) {
  std::latch running(n);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < n; ++i) {
    auto task = [&running, released] {
      running.count_down();
      released.wait();
    };
    if (post) {
      pool.Post(task);
    } else {
      pool.Submit(task);
    }
  }
  running.wait();
  return release;
}

TEST(PoolTest, TasksRunAtOnceUpToCapacity) {
  Pool pool(4);
  std::promise<void> release = Occupy(pool, 4);  // four tasks run side by side on four workers
  EXPECT_EQ(pool.Running(), 4u);
  release.set_value();
}

TEST(PoolTest, SubmitWaitsWhileAllWorkersAreBusy) {
  Pool pool(2);
  std::promise<void> release = Occupy(pool, 2);
  // Each records whether the two workers had been let go when it happened.
  std::atomic<bool> releasing{false};
  auto submitted = std::make_shared<std::promise<bool>>();
  auto third_ran = std::make_shared<std::promise<bool>>();
  std::future<bool> submit_returned = submitted->get_future();
  std::future<bool> third = third_ran->get_future();
  std::thread submitter([&] {
    pool.Submit([&releasing, third_ran] { third_ran->set_value(releasing.load()); });
    submitted->set_value(releasing.load());
  });
  EXPECT_EQ(submit_returned.wait_for(50ms), std::future_status::timeout);  // a short look only
  releasing = true;
  release.set_value();
  ASSERT_EQ(submit_returned.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(submit_returned.get()) << "Submit returned while every worker was busy";
  ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  submitter.join();
}

TEST(PoolTest, PostQueuesWithoutWaitingAndRunsInOrder) {
  Pool pool(2);
  std::promise<void> release = Occupy(pool, 2, /*post=*/true);
  // Every worker is busy: Post returns at once (on this thread, which the tasks below wait for)
  // and the queued tasks run once workers are free, first posted first.
  std::mutex mu;
  std::vector<int> order;
  std::latch all_ran(5);
  for (int i = 0; i < 5; ++i) {
    pool.Post([&, i] {
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      all_ran.count_down();
    });
  }
  EXPECT_EQ(pool.Running(), 7u);
  release.set_value();
  all_ran.wait();
  EXPECT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  std::lock_guard l(mu);
  ASSERT_EQ(order.size(), 5u);
  // Two workers drain the queue: each takes the oldest posted task when it finishes.
  EXPECT_THAT(order, ::testing::UnorderedElementsAre(0, 1, 2, 3, 4));
  EXPECT_LT(std::find(order.begin(), order.end(), 0) - order.begin(), 2);
}

TEST(PoolTest, FailingTaskIsLoggedAndFreesItsWorker) {
  Pool pool(1);
  ::testing::internal::CaptureStdout();
  pool.Submit([] { throw std::runtime_error("boom in task"); });
  std::promise<void> done;
  pool.Submit([&] { done.set_value(); });  // runs only once the failed task freed the one worker
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  pool.Submit([] { throw std::string("text thrown by a task"); });
  pool.Submit([] { throw 42; });
  std::promise<void> again;
  pool.Submit([&] { again.set_value(); });
  ASSERT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(logged, testing::HasSubstr("boom in task"));
  EXPECT_THAT(logged, testing::HasSubstr("text thrown by a task"));
}

// The system gives no new thread (as under a pids cgroup or RLIMIT_NPROC): the work waits for the
// workers that run, Submit does not wait for a thread that cannot come, and nothing ends the process.
// A pool with no worker at all makes its submitter wait until a thread starts.
TEST(PoolTest, ThreadsThatCannotStartLeaveTheWorkQueuedForTheWorkersThatRun) {
  ::testing::internal::CaptureStdout();
  {
    Pool pool(8);
    std::promise<void> release = Occupy(pool, 1);
    FailThreadStartsForTesting(1 << 30);
    constexpr int kTasks = 40;
    std::atomic<int> ran{0};
    std::promise<void> all;
    auto task = [&] {
      if (++ran == kTasks) all.set_value();
    };
    for (int i = 0; i < kTasks / 2; ++i) pool.Post(task);
    for (int i = 0; i < kTasks / 2; ++i) pool.Submit(task);
    EXPECT_EQ(ran.load(), 0);  // the one worker is still busy
    EXPECT_EQ(pool.Running(), static_cast<size_t>(kTasks + 1));
    release.set_value();
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(Eventually([&] { return pool.Running() == 0; }));
    FailThreadStartsForTesting(0);
    // Threads start again: tasks run side by side once more.
    std::promise<void> again = Occupy(pool, 8);
    again.set_value();
  }
  {
    Pool empty(2);
    FailThreadStartsForTesting(3);
    std::promise<void> ran;
    empty.Submit([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    FailThreadStartsForTesting(0);
  }
  const std::string logged = ::testing::internal::GetCapturedStdout();
  size_t told = 0;
  for (size_t at = logged.find("a worker cannot start"); at != std::string::npos;
       at = logged.find("a worker cannot start", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 2u) << logged;  // once for each pool
}

TEST(PoolTest, IdleWorkersEndAndNewOnesStart) {
  Pool pool(2, 20ms);
  std::vector<pid_t> workers;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto ran = std::make_shared<std::promise<pid_t>>();
    std::future<pid_t> worker = ran->get_future();
    pool.Submit([ran] { ran->set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
    ASSERT_EQ(worker.wait_for(30s), std::future_status::ready);
    const pid_t tid = worker.get();
    // A new thread: the one of the round before has ended.
    EXPECT_THAT(workers, testing::Not(testing::Contains(tid)));
    workers.push_back(tid);
    // Idle for longer than 20 ms, the worker ends: its thread leaves the process.
    EXPECT_TRUE(Eventually([tid] { return !ThreadRuns(tid); }));
  }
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
  EXPECT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  EXPECT_EQ(ran.load(), 4000);
}

// 100 workers for every processor the process may run on. (std::thread::hardware_concurrency
// counts the processors of the machine, which is the same number unless the process is confined
// to some of them, as the child below is.)
TEST(PoolTest, SharedPoolCapacity) {
  // Before this process makes the shared pool: the child makes its own, confined to one processor.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof all, &all) != 0) std::exit(2);
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) std::exit(3);
        std::exit(SharedRoutines().Cap() == 100 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");

  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const size_t processors = static_cast<size_t>(CPU_COUNT(&set));
  ASSERT_GT(processors, 0u);
  EXPECT_EQ(SharedRoutines().Cap(), 100 * processors);
  EXPECT_EQ(&SharedRoutines(), &SharedRoutines());
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> got = answer->get_future();
  SharedRoutines().Submit([answer] { answer->set_value(7); });
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), 7);
}

}  // namespace
}  // namespace mesh::tool
