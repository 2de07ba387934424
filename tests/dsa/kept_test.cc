// The value a thread keeps: one per thread and type, alive while the thread's own objects are,
// and null to the code that runs after them.
#include "mesh/dsa/kept.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mesh::dsa {
namespace {

// Counts the values made and destroyed, so that a test sees each thread's value go.
std::atomic<int> made{0};
std::atomic<int> destroyed{0};

struct Counted {
  Counted() { made.fetch_add(1); }
  ~Counted() { destroyed.fetch_add(1); }
  int n = 0;
};

TEST(ThreadKeptTest, ACallerGetsTheSameValueAtEveryCall) {
  Counted* first = ThreadKept<Counted>();
  ASSERT_NE(first, nullptr);
  first->n = 41;
  Counted* again = ThreadKept<Counted>();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->n, 41);
}

TEST(ThreadKeptTest, EachThreadHasItsOwnValueAndItGoesWithTheThread) {
  constexpr int kThreads = 8;
  const int made_before = made.load();
  const int destroyed_before = destroyed.load();
  // Every thread holds its value until all have theirs, so that no two live at once by chance of
  // one thread's end freeing the room for the next.
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  std::set<const Counted*> seen;
  std::vector<int> read_back(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Counted* mine = ThreadKept<Counted>();
      if (mine == nullptr) return;
      mine->n = t;
      std::unique_lock l(mu);
      seen.insert(mine);
      ++holding;
      cv.notify_all();
      cv.wait(l, [&] { return holding == kThreads; });
      if (Counted* again = ThreadKept<Counted>()) read_back[t] = again->n;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(read_back[t], t) << "thread " << t;
  EXPECT_EQ(made.load() - made_before, kThreads);
  EXPECT_EQ(destroyed.load() - destroyed_before, kThreads);
}

// What the destructor of another object of the thread finds, by whether that object was made
// before the thread's first call (so it is destroyed after the value) or after it (before).
struct Probe {
  ~Probe() {
    Counted* kept = ThreadKept<Counted>();
    found_null = kept == nullptr;
    found_n = kept != nullptr ? kept->n : -1;
  }
  static inline std::atomic<bool> found_null{false};
  static inline std::atomic<int> found_n{-1};
};

struct LateCase {
  const char* name;
  bool probe_first;
  bool want_null;
};

TEST(ThreadKeptTest, CodeRunAfterTheThreadsValueIsGoneGetsNull) {
  const LateCase cases[] = {
      {"made before the first call: runs after the value is gone", true, true},
      {"made after the first call: runs while the value is there", false, false},
  };
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Probe::found_null = !c.want_null;
    Probe::found_n = -2;
    std::thread([&] {
      if (c.probe_first) {
        thread_local Probe probe;
        (void)&probe;
        if (Counted* kept = ThreadKept<Counted>()) kept->n = 7;
      } else {
        if (Counted* kept = ThreadKept<Counted>()) kept->n = 7;
        thread_local Probe probe;
        (void)&probe;
      }
    }).join();
    EXPECT_EQ(Probe::found_null.load(), c.want_null);
    EXPECT_EQ(Probe::found_n.load(), c.want_null ? -1 : 7);
  }
  // The end of those threads leaves this thread's own value alone.
  EXPECT_NE(ThreadKept<Counted>(), nullptr);
}

TEST(ThreadKeptTest, TheHandlersOfTheProcessExitGetNull) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (ThreadKept<Counted>() == nullptr) ::_exit(12);
    // Exit status 10 when the handler got null, 11 when it still got a value, 12 when main got none.
    std::atexit([] { ::_exit(ThreadKept<Counted>() == nullptr ? 10 : 11); });
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10);
}

}  // namespace
}  // namespace mesh::dsa
