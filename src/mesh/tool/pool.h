// The shared worker pool: a bounded pool of threads for tasks that run long or block (accept
// loops, connections, byte pipes).
//
// A submitted task runs on a free worker at once; when every worker is busy, Submit waits until
// one is free, while Post queues the task and returns at once (the next worker to finish runs it,
// before it takes anything else): reactors and event-loop handlers, which must never block, Post. Workers are
// started on demand up to the capacity and end after a while without work. A task that throws is caught by
// its worker and logged at error level ("%v" of the failure); the worker is then free again and the pool goes
// on. When the system gives no new thread (a pids cgroup, RLIMIT_NPROC, no memory for a stack), the pool
// goes on with the workers it has and the task waits for the first of them to finish (told once at warn
// level until a thread starts again); only a pool without any worker makes its caller wait and try again.
// The shared pool holds 100 workers per logical processor available to the process and is never closed.
//
// Thread-safe: any task may submit at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace mesh::tool {

class Pool {
 public:
  // A pool of at most capacity workers (at least one); a worker without work for idle ends.
  explicit Pool(size_t capacity, std::chrono::milliseconds idle = std::chrono::seconds(10));
  // Lets every worker end once its current task is done; does not wait for them.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs task on a free worker, waiting while all are busy.
  void Submit(std::function<void()> task);
  // Runs task on a free worker, or queues it until one is free; never waits.
  void Post(std::function<void()> task);

  size_t Cap() const;
  // Tasks submitted or posted and not yet finished.
  size_t Running() const;

 private:
  struct State;
  static void Work(std::shared_ptr<State> s, std::function<void()> first);
  // Hands task to a waiting worker or starts one. REQUIRES: the caller counted task as busy.
  void Start(std::unique_lock<std::mutex>& l, std::function<void()> task);

  std::shared_ptr<State> state_;
};

// Makes the next count thread starts of every pool fail as a system without threads to give
// does (EAGAIN); 0 ends that. For tests.
void FailThreadStartsForTesting(int count);

// Whether the calling thread is a worker of a pool.
bool OnWorker();

// The process-wide pool: 100 workers per logical processor, made on first use, never closed.
Pool& SharedRoutines();

// The logical processors this process may run on (its affinity mask, which taskset and cgroups
// narrow; the machine's count only where the mask cannot be read), at least one. Every thread
// count sized by the machine reads this.
size_t Processors();

}  // namespace mesh::tool
