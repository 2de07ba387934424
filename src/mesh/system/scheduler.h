// The local job scheduler, the process's Scheduler provider ("mesh-sys") that emits topics to the
// listeners, and the "mesh-sys" runtime hook that starts the consumers and the system clock.
//
// JobScheduler keeps tagged jobs of three kinds: one moment, a fixed interval (first run at once,
// then every interval) and a cron schedule (first run at the next match). One timer thread waits
// for the earliest due job and hands each run to a fixed set of worker threads, one run at a time;
// runs of one job may overlap, up to a bound of runs in flight per job that stays below the number
// of workers, so that the runs of one job that hangs never take every worker (a run over the bound
// is skipped and logged). A fixed interval whose next run lies past the end of the clock's range is
// held there: the job stays listed and never runs again. Threads start at Start, never at
// construction; Stop ends them for good and never waits for a run, so a run may call it.
//
// Thread-safe: every operation may run on any thread at once. Lock order: the job table's mutex_
// is never held while a run or a Clock wait callback other than the timer's own wait runs; the
// topics' mutex of SystemScheduler is taken before the job table's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/didor/runtime.h"
#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"
#include "mesh/system/cron.h"
#include "mesh/types/identity.h"

namespace mesh::system {

using TimePoint = std::chrono::system_clock::time_point;

// The time source of a JobScheduler; tests give one they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks on cv (lock held on entry and on return) until Now() reaches at or cv is notified;
  // may return early. REQUIRES: lock owns the mutex that guards what cv announces.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint at) const = 0;
};
// The wall clock; waits run on the steady clock, so a wall-clock step moves due times with it.
std::shared_ptr<const Clock> RealClock();

struct OneMoment {
  TimePoint at;
};
struct FixedInterval {
  std::chrono::nanoseconds every;
};
using JobSchedule = std::variant<OneMoment, FixedInterval, CronSchedule>;

class JobScheduler {
 public:
  struct Options {
    std::shared_ptr<const Clock> clock = RealClock();
    const Zone* zone = &LocalZone();
    // Worker threads that run the jobs, at least two; 0 takes the number of processors.
    size_t workers = 0;
    // Runs of one job in flight at once, held below the number of workers; a due run over it is
    // skipped.
    int max_in_flight = 4;
  };
  struct Listed {
    std::vector<std::string> tags;
  };

  JobScheduler() : JobScheduler(Options{}) {}
  explicit JobScheduler(Options options);
  // Stops and joins the threads. REQUIRES: not called from a run of this scheduler.
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Adds a job; a fixed interval that is not positive, or a cron schedule with no next run (or one
  // past the end of the clock's range), is refused with an error. A job added while the scheduler
  // does not run is kept and runs once it starts; one added after Stop is kept and listed but never
  // runs, and a warning says so.
  cause::Error Add(std::vector<std::string> tags, JobSchedule schedule, std::function<void()> work);
  // Removes every job that carries tag; an error when none does.
  cause::Error RemoveByTag(const std::string& tag);
  void RemoveAll();
  // Every job, in the order added.
  std::vector<Listed> Jobs() const;
  // Starts the threads unless they run or the scheduler was stopped.
  void Start();
  // Ends the threads for good; runs in flight finish on their own. Returns at once.
  void Stop();
  bool Running() const;

 private:
  struct Job;
  struct Due {
    TimePoint at;
    uint64_t order;
    std::shared_ptr<Job> job;
    bool operator>(const Due& other) const { return at != other.at ? at > other.at : order > other.order; }
  };
  void TimerLoop();
  void WorkerLoop();
  // The first run of a cron schedule after `after`; none when there is none or the clock cannot
  // hold it.
  std::optional<TimePoint> NextCron(const CronSchedule& cron, TimePoint after) const;
  // Arms the job's first run. REQUIRES: mutex_ held.
  bool ArmFirst(const std::shared_ptr<Job>& job, TimePoint now);
  // Arms the job's next run and gives the run to hand out, or null when it is skipped (its tags
  // then go to skipped). REQUIRES: mutex_ held.
  std::shared_ptr<Job> Fire(const std::shared_ptr<Job>& job, TimePoint due, TimePoint now,
                            std::vector<std::string>& skipped);
  // Whether a waiting worker is to be woken (and counts it as on its way): when runs are queued
  // and no worker is on its way to them already. The timer asks after each batch and every worker
  // after it takes a run, so the runs left behind always have a worker coming while workers wait,
  // and a batch of short runs wakes one or two workers, not one per run. REQUIRES: queue_mutex_
  // held.
  bool WakeOne();

  // Constant after construction.
  const Options options_;

  // Guarded by mutex_ (the timer's side).
  mutable std::mutex mutex_;
  std::condition_variable timer_cv_;
  std::vector<std::shared_ptr<Job>> jobs_;
  std::vector<Due> heap_;  // a min-heap on (at, order)
  uint64_t next_order_ = 0;
  bool running_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;

  // Guarded by queue_mutex_ (the workers' side); taken after mutex_ when both are held.
  std::mutex queue_mutex_;
  std::condition_variable work_cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  size_t waiting_ = 0;  // workers blocked on work_cv_
  size_t woken_ = 0;    // of those, the ones notified and not back yet
  bool workers_stop_ = false;
  // Set by Start before the threads begin: the runs of one job in flight at once.
  int in_flight_bound_ = 1;
};

// The process's Scheduler ("mesh-sys"): jobs whose work emits a topic to every matching Listener.
// Its job scheduler starts at the first job added (a Shutdown before that keeps it from ever
// starting). Period keys stay recorded for the life of the instance once a job holds them. Jobs
// added after Shutdown get their ids and are listed, but never run (a warning says so).
class SystemScheduler final : public didor::Scheduler, public macro::SPI {
 public:
  struct Options {
    JobScheduler::Options jobs;
    // The Sequence that gives the task ids of Timeout and Cron; by default the one that the
    // runtime-aware component bound (see aware.h).
    std::function<std::shared_ptr<const didor::Sequence>()> sequence;
    // The node environment of the events, the placeholder identity when it gives none; by default
    // the process's lazily computed one (Environ of network.h).
    std::function<std::shared_ptr<const types::Environ>()> environ;
    // The listeners, in registry order; by default every provider of the Listener loader, as the
    // loader lists them when the emission starts.
    std::function<std::vector<std::shared_ptr<didor::Listener>>()> listeners;
  };

  SystemScheduler();
  explicit SystemScheduler(Options options);
  ~SystemScheduler() override;

  // "mesh-sys".
  std::shared_ptr<macro::Att> Att() const override;

  // A span not in the future runs the job at once. The task id comes from the Sequence.
  cause::Result<std::string> Timeout(const macro::ContextPtr& ctx,
                                     const std::shared_ptr<types::Timeout>& timeout,
                                     const std::chrono::nanoseconds& duration) const override;
  cause::Result<std::string> Cron(const macro::ContextPtr& ctx, const std::string& cron,
                                  const std::shared_ptr<types::Topic>& topic) const override;
  // The snowflake id of the new job, or the period key "topic:code" when it is scheduled already.
  // A refused span (not positive) records no key.
  cause::Result<std::string> Period(const macro::ContextPtr& ctx, const std::chrono::nanoseconds& duration,
                                    const std::shared_ptr<types::Topic>& topic) const override;
  cause::Result<types::Strings> Dump(const macro::ContextPtr& ctx) const override;
  // True when jobs were removed; false with an E0000000500 error when no job carries the id.
  cause::Result<bool> Cancel(const macro::ContextPtr& ctx, const std::string& task_id) const override;
  cause::Result<bool> Stop(const macro::ContextPtr& ctx, const std::string& task_id) const override;
  cause::Error Emit(const macro::ContextPtr& ctx, const std::shared_ptr<types::Topic>& topic) const override;
  // Removes every job and stops the job scheduler for good; never waits for a run, so a run or
  // a shutdown callback may call it. Idempotent.
  cause::Error Shutdown(const macro::ContextPtr& ctx,
                        const std::chrono::nanoseconds& duration) const override;

 private:
  cause::Error AddJob(std::vector<std::string> tags, JobSchedule schedule,
                      std::shared_ptr<types::Topic> topic) const;
  cause::Result<std::string> NextTaskId(const macro::ContextPtr& ctx) const;
  void Publish(const std::shared_ptr<types::Topic>& topic) const;

  // Constant after construction.
  Options options_;
  std::unique_ptr<JobScheduler> jobs_;
  // Guarded by topics_mutex_.
  mutable std::mutex topics_mutex_;
  mutable std::set<std::string> topics_;
};

// The "mesh-sys" runtime hook: Start starts every Consumer, appends the shutdown callback that
// stops every RuntimeHook not stopped yet (didor::StopHook) and schedules the system clock at
// tool::SystemClockPeriod() through the registry's "mesh-sys" Scheduler (or the one it was given). Start
// never fails; Stop and Refresh do nothing.
class DevKitsHook final : public didor::RuntimeHook, public macro::SPI {
 public:
  struct Options {
    // The scheduler of the clock; by default the registry's "mesh-sys" Scheduler at Start.
    std::shared_ptr<const didor::Scheduler> scheduler;
    // Where the shutdown callback goes; by default log::AddProcessShutdownHook.
    std::function<void(std::function<cause::Error()>)> add_shutdown_hook;
  };

  DevKitsHook();
  explicit DevKitsHook(Options options);

  // "mesh-sys".
  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Refresh(const macro::ContextPtr& ctx,
                       const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Start(const macro::ContextPtr& ctx,
                     const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Stop(const macro::ContextPtr& ctx,
                    const std::shared_ptr<didor::Runtime>& runtime) const override;

 private:
  Options options_;
};

}  // namespace mesh::system
