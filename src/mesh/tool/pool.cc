// The shared worker pool.
#include "mesh/tool/pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "mesh/log/crash.h"
#include "mesh/log/log.h"
#include "mesh/sys/process.h"

namespace mesh::tool {

struct Pool::State {
  explicit State(size_t cap, std::chrono::milliseconds idle_for) : capacity(cap), idle(idle_for) {}

  // Constant after construction.
  const size_t capacity;
  const std::chrono::milliseconds idle;

  // Guarded by mu.
  mutable std::mutex mu;
  std::condition_variable work;  // a task was queued, or the pool closes
  std::condition_variable slot;  // a task finished
  std::deque<std::function<void()>> queue;
  std::deque<std::function<void()>> posted;  // posted while every worker was busy
  size_t busy = 0;                           // tasks submitted and not yet finished
  size_t unclaimed = 0;                      // waiting workers not yet promised a queued task
  size_t workers = 0;                        // threads started (or starting) and not yet ended
  bool short_of_threads = false;             // a start failed; told until one succeeds again
  bool closing = false;
};

namespace {

void RunLogged(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // The reason of whatever was thrown: an exception's what(), a thrown error or text.
    log::Error0("%v", log::AbortReason());
  }
}

// Set on the threads of the pools' workers.
thread_local bool on_worker = false;

}  // namespace

bool OnWorker() { return on_worker; }

// One worker: runs queued tasks until it has waited idle long without one, or the pool closes.
void Pool::Work(std::shared_ptr<State> s, std::function<void()> first) {
  on_worker = true;
  std::function<void()> task = std::move(first);
  std::unique_lock l(s->mu);
  while (true) {
    l.unlock();
    RunLogged(task);
    task = nullptr;
    l.lock();
    // A task posted while every worker was busy takes this worker's place at once.
    if (!s->posted.empty()) {
      task = std::move(s->posted.front());
      s->posted.pop_front();
      continue;
    }
    --s->busy;
    s->slot.notify_one();
    // Wait for the next task; every queued task was promised to one waiting worker.
    ++s->unclaimed;
    while (s->queue.empty()) {
      if (s->closing || s->work.wait_for(l, s->idle) == std::cv_status::timeout) {
        if (!s->queue.empty()) break;
        --s->unclaimed;
        --s->workers;
        return;
      }
    }
    task = std::move(s->queue.front());
    s->queue.pop_front();
  }
}

namespace {

// Thread starts that fail on purpose, for tests (see FailThreadStartsForTesting).
std::atomic<int> failing_starts{0};

// Starts a detached thread running body. Fails as the system does when it has no thread to give
// (EAGAIN: a pids cgroup, RLIMIT_NPROC, no memory for a stack).
void StartThread(std::function<void()> body) {
  if (failing_starts.load(std::memory_order_relaxed) > 0 &&
      failing_starts.fetch_sub(1, std::memory_order_relaxed) > 0) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread start refused for testing");
  }
  std::thread(std::move(body)).detach();
}

}  // namespace

Pool::Pool(size_t capacity, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity, idle)) {}

Pool::~Pool() {
  std::lock_guard l(state_->mu);
  state_->closing = true;
  state_->work.notify_all();
}

void Pool::Submit(std::function<void()> task) {
  std::unique_lock l(state_->mu);
  state_->slot.wait(l, [&] { return state_->busy < state_->capacity; });
  ++state_->busy;
  Start(l, std::move(task));
}

void Pool::Post(std::function<void()> task) {
  std::unique_lock l(state_->mu);
  if (state_->busy >= state_->capacity) {
    state_->posted.push_back(std::move(task));
    return;
  }
  ++state_->busy;
  Start(l, std::move(task));
}

void Pool::Start(std::unique_lock<std::mutex>& l, std::function<void()> task) {
  auto held = std::make_shared<std::function<void()>>(std::move(task));  // kept if the start fails
  for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    if (state_->unclaimed > 0) {
      --state_->unclaimed;
      state_->queue.push_back(std::move(*held));
      state_->work.notify_one();
      return;
    }
    ++state_->workers;
    l.unlock();
    std::string failure;
    try {
      StartThread([s = state_, held] { Work(s, std::move(*held)); });
    } catch (const std::system_error& e) {
      failure = e.what();
    }
    l.lock();
    if (failure.empty()) {
      state_->short_of_threads = false;
      return;
    }
    // The system gives no thread now: the pool goes on with the workers it has, and the task
    // waits for the first of them to finish. Told once until a start succeeds again.
    --state_->workers;
    if (!state_->short_of_threads) {
      state_->short_of_threads = true;
      log::Warn0("pool: a worker cannot start (%s); %d workers run, tasks wait for them", failure,
                 state_->workers);
    }
    if (state_->unclaimed > 0) continue;  // a worker has become free meanwhile: it takes the task
    if (state_->workers > 0) {
      // Every worker runs a task; each looks at the waiting tasks before it waits itself.
      --state_->busy;
      state_->posted.push_back(std::move(*held));
      state_->slot.notify_one();
      return;
    }
    // No worker at all: nothing else would ever run the task, so the caller tries again.
    l.unlock();
    std::this_thread::sleep_for(pause);
    l.lock();
  }
}

void FailThreadStartsForTesting(int count) { failing_starts.store(count, std::memory_order_relaxed); }

size_t Pool::Cap() const { return state_->capacity; }

size_t Pool::Running() const {
  std::lock_guard l(state_->mu);
  return state_->busy + state_->posted.size();
}

size_t Processors() {
  if (const size_t allowed = sys::AllowedProcessors()) return allowed;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Pool& SharedRoutines() {
  static Pool* const pool = new Pool(100 * Processors());
  return *pool;
}

}  // namespace mesh::tool
