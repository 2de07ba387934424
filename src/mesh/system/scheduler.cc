// The job scheduler, the system scheduler that emits topics to the listeners, and the system hook.
#include "mesh/system/scheduler.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "mesh/dsa/kept.h"
#include "mesh/log/log.h"
#include "mesh/log/shutdown.h"
#include "mesh/macro/plain_context.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/reference.h"
#include "mesh/system/aware.h"
#include "mesh/system/facade.h"
#include "mesh/system/network.h"
#include "mesh/tool/id.h"
#include "mesh/tool/pool.h"
#include "mesh/tool/settings.h"
#include "mesh/types/payload.h"

namespace mesh::system {
namespace {

using std::chrono::nanoseconds;

// Runs jobs at their due times and uses them to emit topics to listeners. A job goes from Add into
// the job table and, while the scheduler runs, into a heap of due times; the timer thread takes
// out what is due, arms each job's next run and queues the present one for a worker.
// SystemScheduler adds jobs whose work is Publish, and DevKitsHook schedules the system clock
// topic through a Scheduler. The timer's state and the workers' queue have a mutex each, and Stop
// shuts down both sides for good.
class WallClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint at) const override {
    nanoseconds left = at - Now();
    // A time already reached returns without blocking; the timer loop then reads the clock again
    // and finds the run due.
    if (left <= nanoseconds::zero()) return;
    // Bounded, so that a far due time never overflows the steady clock; the caller looks again.
    cv.wait_for(lock, std::min<nanoseconds>(left, std::chrono::hours(1)));
  }
};

// t + d, held at the ends of the time-point range.
TimePoint AddSaturated(TimePoint t, nanoseconds d) {
  using Rep = nanoseconds::rep;
  Rep base = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  Rep step = d.count();
  Rep sum = 0;
  // An overflow can only go in the direction of the step: 5 ns before the maximum plus 10 ns gives
  // the maximum, and a negative step past the other end gives the minimum.
  if (__builtin_add_overflow(base, step, &sum)) {
    sum = step > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(sum)));
}

int64_t UnixSeconds(TimePoint t) {
  // Floor rounds toward the past on both sides of the epoch: 10.9 s gives 10 and -0.5 s gives -1,
  // where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The instant of Unix seconds; none when the time point cannot hold it.
std::optional<TimePoint> FromUnixSeconds(int64_t seconds) {
  using std::chrono::duration_cast;
  // The cast drops the fraction toward zero, so both bounds lie within the range themselves. With
  // nanosecond ticks the upper one is 9223372036 s.
  constexpr int64_t kMax = duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();
  constexpr int64_t kMin = duration_cast<std::chrono::seconds>(TimePoint::duration::min()).count();
  if (seconds > kMax || seconds < kMin) return std::nullopt;
  return TimePoint(std::chrono::seconds(seconds));
}

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& tag : tags) {
    if (!out.empty()) out += ",";
    out += tag;
  }
  return out;
}

using ListenerList = std::vector<std::weak_ptr<didor::Listener>>;

// The providers of the Listener loader that are listeners, in registry order. Each thread keeps
// the last listing, without holding the listeners, and lists again once the loader has changed.
std::shared_ptr<const ListenerList> RegisteredListeners() {
  static macro::ServiceLoader& loader = macro::Load<didor::Listener>();
  struct LastListing {
    uint64_t generation = 0;
    std::shared_ptr<const ListenerList> listeners;
  };
  // May be null; the listing is then made afresh on each call and not kept.
  LastListing* kept = dsa::ThreadKept<LastListing>();
  // Read before the listing. A provider registered between the two is then filed under the older
  // number, and the next call lists again rather than keeping a list that lacks it.
  const uint64_t generation = loader.Generation();
  if (kept && kept->listeners && kept->generation == generation) return kept->listeners;
  auto listeners = std::make_shared<ListenerList>();
  for (const std::shared_ptr<macro::SPI>& provider : loader.List()) {
    if (auto listener = std::dynamic_pointer_cast<didor::Listener>(provider)) listeners->push_back(listener);
  }
  if (kept) *kept = {generation, listeners};
  return listeners;
}

std::shared_ptr<macro::Att> Named(const char* name) {
  auto att = std::make_shared<macro::Att>();
  att->Name = name;
  return att;
}

}  // namespace

std::shared_ptr<const Clock> RealClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<WallClock>();
  return clock;
}

// ---- JobScheduler ------------------------------------------------------------------------------

struct JobScheduler::Job {
  std::vector<std::string> tags;
  JobSchedule schedule;
  // Called with no lock held, and by several workers at once when runs overlap, so it must bear
  // concurrent calls.
  std::function<void()> work;
  // Raised by the timer under mutex_ but lowered by workers that do not hold it, hence atomic.
  // Since Fire alone raises it, the count can only fall between Fire's check and its increment,
  // and the bound holds.
  std::atomic<int> in_flight{0};
  bool removed = false;  // guarded by the scheduler's mutex_
};

JobScheduler::JobScheduler(Options options) : options_(std::move(options)) {}

JobScheduler::~JobScheduler() {
  Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it: the timer needs mutex_ to see the stop, so a
    // join under the lock would hang. The join also waits for the runs that workers have already
    // begun.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

std::optional<TimePoint> JobScheduler::NextCron(const CronSchedule& cron, TimePoint after) const {
  std::optional<int64_t> next = cron.Next(UnixSeconds(after), *options_.zone);
  return next ? FromUnixSeconds(*next) : std::nullopt;
}

bool JobScheduler::ArmFirst(const std::shared_ptr<Job>& job, TimePoint now) {
  TimePoint at;
  if (const auto* moment = std::get_if<OneMoment>(&job->schedule)) {
    // A moment already past is armed as it is, and the timer finds it due at once.
    at = moment->at;
  } else if (std::holds_alternative<FixedInterval>(job->schedule)) {
    at = now;
  } else {
    std::optional<TimePoint> next = NextCron(std::get<CronSchedule>(job->schedule), now);
    // Add has checked for a next run against its own reading of the clock. A job started much
    // later may have none left; it then stays listed without being armed.
    if (!next) return false;
    at = *next;
  }
  // The order number rises with each arming, so runs due at the same moment leave the heap in the
  // order they were armed.
  heap_.push_back(Due{at, next_order_++, job});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  return true;
}

cause::Error JobScheduler::Add(std::vector<std::string> tags, JobSchedule schedule,
                               std::function<void()> work) {
  // Fire divides by the interval to count missed slots, so zero must not get into the table; a
  // negative interval would put the next run before the last one.
  if (const auto* interval = std::get_if<FixedInterval>(&schedule);
      interval && interval->every <= nanoseconds::zero()) {
    return cause::Errorf("Job interval %d ns is not positive", static_cast<int64_t>(interval->every.count()));
  }
  TimePoint now = options_.clock->Now();
  if (const auto* cron = std::get_if<CronSchedule>(&schedule)) {
    std::optional<int64_t> next = cron->Next(UnixSeconds(now), *options_.zone);
    if (!next) return cause::Errorf("Cron schedule has no run in the next %d years", kCronHorizonYears);
    if (!FromUnixSeconds(*next)) {
      return cause::Errorf("Cron schedule's next run at %d s is past the end of the clock's range", *next);
    }
  }
  auto job = std::make_shared<Job>();
  job->tags = std::move(tags);
  job->schedule = std::move(schedule);
  job->work = std::move(work);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    // The timer may be asleep until some later run, so it is woken to look at the new front of the
    // heap. Before Start nothing is armed here, because Start arms all the jobs kept so far.
    if (running_ && ArmFirst(job, now)) timer_cv_.notify_all();
    // Running and not yet started both return here. Only a stopped scheduler falls through, and
    // its warning is written after mutex_ is released.
    if (!stopped_) return {};
  }
  log::Warn0("Scheduler is stopped: job %s is kept but never runs", JoinTags(job->tags));
  return {};
}

cause::Error JobScheduler::RemoveByTag(const std::string& tag) {
  std::lock_guard lock(mutex_);
  size_t before = jobs_.size();
  std::erase_if(jobs_, [&](const std::shared_ptr<Job>& job) {
    if (std::find(job->tags.begin(), job->tags.end(), tag) == job->tags.end()) return false;
    // The heap is not searched: the job's entry stays in it until the timer meets the flag and
    // drops it. A run already handed to the workers is not called back.
    job->removed = true;
    return true;
  });
  if (jobs_.size() == before) return cause::Errorf("No job tagged %s", tag);
  timer_cv_.notify_all();
  return {};
}

void JobScheduler::RemoveAll() {
  std::lock_guard lock(mutex_);
  for (const std::shared_ptr<Job>& job : jobs_) job->removed = true;
  jobs_.clear();
  heap_.clear();
  timer_cv_.notify_all();
}

std::vector<JobScheduler::Listed> JobScheduler::Jobs() const {
  std::lock_guard lock(mutex_);
  std::vector<Listed> listed;
  listed.reserve(jobs_.size());
  for (const std::shared_ptr<Job>& job : jobs_) listed.push_back(Listed{job->tags});
  return listed;
}

void JobScheduler::Start() {
  std::lock_guard lock(mutex_);
  if (running_ || stopped_) return;
  running_ = true;
  TimePoint now = options_.clock->Now();
  // First runs count from Start, not from Add: a fixed interval added a minute earlier runs now,
  // and a moment that has passed meanwhile is due at once.
  for (const std::shared_ptr<Job>& job : jobs_) ArmFirst(job, now);
  size_t workers = options_.workers;
  if (workers == 0) workers = tool::Processors();
  // One worker at least is always left to the other jobs.
  workers = std::max<size_t>(workers, 2);
  // With 8 workers the default of 4 stands; with 2 workers it becomes 1. A setting of zero or less
  // is raised to 1, as otherwise every run would be skipped.
  in_flight_bound_ = std::clamp(options_.max_in_flight, 1, static_cast<int>(workers) - 1);
  // The timer begins by taking mutex_, so it waits until Start has finished and let go of it.
  threads_.emplace_back([this] { TimerLoop(); });
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

void JobScheduler::Stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  running_ = false;
  heap_.clear();
  timer_cv_.notify_all();
  std::lock_guard queue_lock(queue_mutex_);
  workers_stop_ = true;
  // Runs no worker has taken yet are dropped. Their in-flight counts stay raised, which no longer
  // matters because nothing fires after a stop.
  queue_.clear();
  work_cv_.notify_all();
}

bool JobScheduler::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void JobScheduler::TimerLoop() {
  std::vector<std::shared_ptr<Job>> batch;
  std::vector<std::string> skipped;
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    // Every run due by now goes out in one batch: one hand-off to the workers, not one each.
    TimePoint now = options_.clock->Now();
    while (!heap_.empty()) {
      const Due& top = heap_.front();
      // A removed job is taken out even before its time, so it never sets the moment the timer
      // sleeps until.
      if (!top.job->removed && top.at > now) break;
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      // After pop_heap the earliest entry is at the back and top names a different one. It is
      // moved out before Fire is called, because Fire pushes the next run into the same vector.
      Due due = std::move(heap_.back());
      heap_.pop_back();
      if (due.job->removed) continue;
      if (std::shared_ptr<Job> run = Fire(due.job, due.at, now, skipped)) batch.push_back(std::move(run));
    }
    if (!batch.empty() || !skipped.empty()) {
      // Logging and queueing go on without mutex_, so callers of Add or Jobs do not wait for them.
      lock.unlock();
      // The skips of this moment are written before any run of it starts.
      for (const std::string& tags : skipped) {
        log::Warn0("Scheduler skips a run of job %s, %d runs still in flight", tags, in_flight_bound_);
      }
      skipped.clear();
      if (!batch.empty()) {
        bool wake = false;
        {
          std::lock_guard queue_lock(queue_mutex_);
          for (std::shared_ptr<Job>& run : batch) queue_.push_back(std::move(run));
          wake = WakeOne();
        }
        // Notified after queue_mutex_ is released, so the woken worker does not at once block on
        // it.
        if (wake) work_cv_.notify_one();
      }
      batch.clear();
      lock.lock();
      // Look again before sleeping: while the lock was given up a job may have been added or the
      // scheduler stopped, and the notification for it found no one waiting.
      continue;
    }
    if (heap_.empty()) {
      timer_cv_.wait(lock);
    } else {
      // The due time is passed by value, since other threads may change the heap while the wait
      // has released the lock.
      options_.clock->WaitUntil(lock, timer_cv_, heap_.front().at);
    }
  }
}

std::shared_ptr<JobScheduler::Job> JobScheduler::Fire(const std::shared_ptr<Job>& job, TimePoint due,
                                                      TimePoint now, std::vector<std::string>& skipped) {
  // The next run first, so that a run that takes long never delays the job's own schedule.
  std::optional<TimePoint> next;
  if (const auto* interval = std::get_if<FixedInterval>(&job->schedule)) {
    // Past the end of the clock's range the job is held at that end: listed, never run again.
    TimePoint at = AddSaturated(due, interval->every);
    if (at <= now && at != TimePoint::max()) {
      // Far behind (a stalled clock or process): go on from the next slot after now, not in a burst.
      auto behind = (now - due) / interval->every;
      // The division counts whole slots missed, and one more gives the first slot after now. Due
      // at 100 s, every 10 s, now 137 s: 3 slots behind, next run at 140 s. At exactly 130 s the
      // result is also 140 s, so the new time is later than now and the original rhythm is kept.
      at = AddSaturated(due, interval->every * (behind + 1));
    }
    next = at;
  } else if (const auto* cron = std::get_if<CronSchedule>(&job->schedule)) {
    // Counted from the due time and not from now, so matches that passed while the timer was held
    // up are fired one after the other, within the in-flight bound.
    next = NextCron(*cron, due);
  }
  if (next) {
    heap_.push_back(Due{*next, next_order_++, job});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  } else {
    // Reached by a one-moment job and by a cron schedule with no further run. The job leaves the
    // table before its last run begins, so from here on removing it by tag gives an error; the
    // shared pointers of the due entry and the queued run keep it alive.
    job->removed = true;
    std::erase(jobs_, job);
  }
  // Counted here, so that a run waiting in the queue counts as in flight.
  if (job->in_flight.load() >= in_flight_bound_) {
    // The next run is armed already, so a skip loses this run only.
    skipped.push_back(JoinTags(job->tags));
    return nullptr;
  }
  job->in_flight.fetch_add(1);
  return job;
}

bool JobScheduler::WakeOne() {
  // Three long runs on four idle workers: the timer wakes one, which takes a run, sees two left
  // and wakes a second; that one wakes a third for the last run, and the fourth sleeps on.
  if (queue_.empty() || waiting_ == 0 || woken_ > 0) return false;
  ++woken_;
  return true;
}

void JobScheduler::WorkerLoop() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    while (!workers_stop_ && queue_.empty()) {
      ++waiting_;
      work_cv_.wait(lock);
      --waiting_;
      // A spurious wake-up may come when no one was notified, or use up the count meant for the
      // notified worker, so the count is lowered only above zero; as an unsigned number it would
      // wrap otherwise.
      if (woken_ > 0) --woken_;
    }
    if (workers_stop_) return;
    // One run at a time, and a worker is on its way to the runs left behind before this one starts:
    // a run that hangs holds no other run behind it while workers wait.
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    const bool wake = WakeOne();
    lock.unlock();
    if (wake) work_cv_.notify_one();
    (void)log::Try(nullptr, [&] { job->work(); });
    job->in_flight.fetch_sub(1);
    // Let go before the lock is taken again: this may be the last reference, and destroying the
    // job destroys its work and what that captured, which should not happen under queue_mutex_.
    job.reset();
    lock.lock();
  }
}

// ---- SystemScheduler ---------------------------------------------------------------------------

SystemScheduler::SystemScheduler() : SystemScheduler(Options{}) {}

SystemScheduler::SystemScheduler(Options options) : options_(std::move(options)) {
  if (!options_.sequence) {
    // Looked up at each request for an id, so the scheduler can be built before a Sequence is
    // bound.
    options_.sequence = []() -> std::shared_ptr<const didor::Sequence> {
      return Bound<didor::Sequence>(*Aware());
    };
  }
  if (!options_.environ) options_.environ = Environ;
  jobs_ = std::make_unique<JobScheduler>(options_.jobs);
}

// The jobs hold a bare pointer to this object and read options_, so their threads are joined while
// the object is still whole.
SystemScheduler::~SystemScheduler() { jobs_.reset(); }

std::shared_ptr<macro::Att> SystemScheduler::Att() const { return Named("mesh-sys"); }

cause::Error SystemScheduler::AddJob(std::vector<std::string> tags, JobSchedule schedule,
                                     std::shared_ptr<types::Topic> topic) const {
  // Publish reads the topic without a null test, so an absent one becomes an empty topic here.
  if (!topic) topic = std::make_shared<types::Topic>();
  cause::Error err = jobs_->Add(std::move(tags), std::move(schedule), [this, topic] { Publish(topic); });
  // A refused job starts no threads.
  if (err) return err;
  // The job scheduler's threads start with the first job (after a Shutdown, never).
  jobs_->Start();
  return {};
}

cause::Result<std::string> SystemScheduler::NextTaskId(const macro::ContextPtr& ctx) const {
  std::shared_ptr<const didor::Sequence> sequence = options_.sequence();
  if (!sequence) return {"", internal::Unbound("Sequence")};
  auto [id, err] = sequence->Next(ctx, "DIDOR_SC_TASK", 8);
  if (err) return {"", cause::ErrorOf(err)};
  return {id, {}};
}

cause::Result<std::string> SystemScheduler::Timeout(const macro::ContextPtr& ctx,
                                                    const std::shared_ptr<types::Timeout>& timeout,
                                                    const std::chrono::nanoseconds& duration) const {
  auto [id, err] = NextTaskId(ctx);
  if (err) return {"", err};
  using std::chrono::milliseconds;
  // Both the clock and the span are cut to whole milliseconds: 1.5 ms asked for at 10000.7 ms is
  // due at 10001 ms, so a run can fall due up to almost 2 ms before the full span has passed.
  TimePoint now = std::chrono::floor<milliseconds>(options_.jobs.clock->Now());
  TimePoint at = AddSaturated(now, std::chrono::duration_cast<milliseconds>(duration));
  if (cause::Error add = AddJob({id}, OneMoment{at}, timeout ? timeout->Binding : nullptr)) {
    return {"", cause::ErrorOf(add)};
  }
  return {id, {}};
}

cause::Result<std::string> SystemScheduler::Cron(const macro::ContextPtr& ctx, const std::string& cron,
                                                 const std::shared_ptr<types::Topic>& topic) const {
  auto [id, err] = NextTaskId(ctx);
  if (err) return {"", err};
  auto [schedule, parse_err] = CronSchedule::Parse(cron);
  if (parse_err) return {"", cause::ErrorOf(parse_err)};
  if (cause::Error add = AddJob({id}, schedule, topic)) return {"", cause::ErrorOf(add)};
  return {id, {}};
}

cause::Result<std::string> SystemScheduler::Period(const macro::ContextPtr&,
                                                   const std::chrono::nanoseconds& duration,
                                                   const std::shared_ptr<types::Topic>& topic) const {
  // Topic "a" with code "b" gives "a:b"; a null topic gives ":", the same key as an empty topic.
  std::string key = topic ? topic->Topic + ":" + topic->Code : ":";
  // Held across the adding of the job, so that two concurrent calls for one topic cannot both find
  // the key missing and schedule it twice.
  std::lock_guard lock(topics_mutex_);
  if (topics_.contains(key)) return {key, {}};
  std::string id = tool::NextID();
  // The job carries both tags, so Cancel accepts the id as well as the key that later calls
  // return.
  if (cause::Error err = AddJob({id, key}, FixedInterval{duration}, topic)) {
    // Nothing holds the key: a later Period of the topic may schedule it.
    return {"", cause::ErrorOf(err)};
  }
  topics_.insert(key);
  return {id, {}};
}

cause::Result<types::Strings> SystemScheduler::Dump(const macro::ContextPtr&) const {
  // One flat list with no borders between jobs: a job of Period contributes two entries, its id
  // and its key.
  std::vector<std::string> tags;
  for (const JobScheduler::Listed& job : jobs_->Jobs())
    tags.insert(tags.end(), job.tags.begin(), job.tags.end());
  return {types::Strings(std::move(tags)), {}};
}

cause::Result<bool> SystemScheduler::Cancel(const macro::ContextPtr&, const std::string& task_id) const {
  if (cause::Error err = jobs_->RemoveByTag(task_id)) return {false, cause::ErrorOf(err)};
  return {true, {}};
}

cause::Result<bool> SystemScheduler::Stop(const macro::ContextPtr& ctx, const std::string& task_id) const {
  return Cancel(ctx, task_id);
}

cause::Error SystemScheduler::Emit(const macro::ContextPtr&,
                                   const std::shared_ptr<types::Topic>& topic) const {
  // Listeners run on the caller's thread, under a context that Publish makes and not the caller's.
  // Their errors are logged there and do not reach the caller.
  Publish(topic ? topic : std::make_shared<types::Topic>());
  return {};
}

cause::Error SystemScheduler::Shutdown(const macro::ContextPtr&, const std::chrono::nanoseconds&) const {
  // Stop alone would leave the jobs listed, so the table is emptied as well and Dump gives nothing
  // afterwards.
  jobs_->RemoveAll();
  jobs_->Stop();
  return {};
}

void SystemScheduler::Publish(const std::shared_ptr<types::Topic>& topic) const {
  std::shared_ptr<didor::Context> ctx = mpc::Context();
  (void)log::Try(ctx, [&] {
    log::Debug(ctx, "Scheduler emit %s.%s", topic->Topic, topic->Code);
    std::shared_ptr<const types::Environ> environ = options_.environ();
    // The events read the node and institution ids from it, so a failed lookup must not leave
    // null.
    if (!environ) environ = Placeholder();
    auto emit = [&](const std::shared_ptr<didor::Listener>& listener) {
      if (!listener || !topic->Match(listener->Btt())) return;
      // Each matching listener gets an event of its own with fresh ids; the topic is the one
      // object shared by them all.
      auto event = std::make_shared<types::Event>();
      event->Version = "1.0.0";
      event->Tid = tool::NewTraceId();
      event->Sid = tool::NewSpanId("", 0);
      event->Eid = tool::NewTraceId();
      event->Mid = tool::NewTraceId();
      // Unix milliseconds as decimal text, taken from the scheduler's clock: 1.5 s after the epoch
      // gives "1500". A clock moved by hand therefore shows in the events too.
      event->Timestamp = std::to_string(
          std::chrono::floor<std::chrono::milliseconds>(options_.jobs.clock->Now().time_since_epoch())
              .count());
      event->Source = std::make_shared<types::Principal>(types::Principal{environ->NodeId, environ->InstId});
      event->Target = std::make_shared<types::Principal>(types::Principal{environ->NodeId, environ->InstId});
      event->Binding = topic;
      event->Entity = std::make_shared<types::Entity>(types::Entity::AsEmpty());
      // One listener's error is logged and the next listener still gets its event.
      if (cause::Error err = listener->Listen(ctx, event)) {
        log::Error(ctx, "Pub %s:%s, %s", topic->Topic, topic->Code, err.Text());
      }
    };
    if (options_.listeners) {
      for (const std::shared_ptr<didor::Listener>& listener : options_.listeners()) emit(listener);
      return;
    }
    // A listener that left the registry and ended since the listing is passed over.
    std::shared_ptr<const ListenerList> listeners = RegisteredListeners();
    // The locked pointer keeps the listener alive until its emit returns.
    for (const std::weak_ptr<didor::Listener>& listener : *listeners) emit(listener.lock());
  });
}

// ---- DevKitsHook -------------------------------------------------------------------------------

DevKitsHook::DevKitsHook() : DevKitsHook(Options{}) {}

DevKitsHook::DevKitsHook(Options options) : options_(std::move(options)) {
  if (!options_.add_shutdown_hook) {
    options_.add_shutdown_hook = [](std::function<cause::Error()> callback) {
      log::AddProcessShutdownHook(std::move(callback));
    };
  }
}

std::shared_ptr<macro::Att> DevKitsHook::Att() const { return Named("mesh-sys"); }

cause::Error DevKitsHook::Refresh(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>&) const {
  return {};
}

cause::Error DevKitsHook::Stop(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>&) const {
  return {};
}

cause::Error DevKitsHook::Start(const macro::ContextPtr& ctx,
                                const std::shared_ptr<didor::Runtime>& runtime) const {
  for (const std::shared_ptr<macro::SPI>& provider : macro::Load<mpc::Consumer>().List()) {
    auto consumer = std::dynamic_pointer_cast<mpc::Consumer>(provider);
    if (!consumer) continue;
    // A consumer that fails to start is logged and does not keep the others from starting.
    if (cause::Error err = consumer->Start()) log::Error(ctx, "%s", err.Text());
  }

  options_.add_shutdown_hook([ctx, runtime]() -> cause::Error {
    // The hooks are listed when the callback runs, so those registered after Start are stopped
    // too. The captured context and runtime stay alive as long as the callback is kept.
    for (const std::shared_ptr<macro::SPI>& provider : macro::Load<didor::RuntimeHook>().List()) {
      auto hook = std::dynamic_pointer_cast<didor::RuntimeHook>(provider);
      if (!hook) continue;
      if (cause::Error err = didor::StopHook(hook, ctx, runtime))
        log::Error(ctx, "Shutdown hook exec with error, %s", err.Text());
    }
    return {};
  });

  std::chrono::seconds period = tool::SystemClockPeriod();
  // A period beyond the span type's range is held at its largest value.
  constexpr int64_t kMaxSeconds = std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000;
  // 9223372036 s still converts to nanoseconds; one second more would overflow.
  nanoseconds span = period.count() > kMaxSeconds ? nanoseconds::max() : nanoseconds(period);
  std::shared_ptr<const didor::Scheduler> scheduler = options_.scheduler;
  if (!scheduler) scheduler = macro::Load<didor::Scheduler>().GetAs<didor::Scheduler>("mesh-sys");
  if (!scheduler) {
    log::Error(ctx, "No %s provider named %s exist ", "Scheduler", "mesh-sys");
    // Only the clock topic is missing then: the consumers and the shutdown callback are already in
    // place.
    return {};
  }
  auto topic = std::make_shared<types::Topic>();
  topic->With(didor::SystemClock());
  // With SystemScheduler a second Start finds the topic's key recorded and gets it back, so the
  // clock is not scheduled twice.
  auto [id, err] = scheduler->Period(macro::PlainContext::Background(), span, topic);
  if (err) log::Error(ctx, "%s", err.Text());
  return {};
}

}  // namespace mesh::system
