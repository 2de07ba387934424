// The system scheduler beside plain Boost.Asio: N fixed-interval jobs (default 10,000 at 1 s),
// each emitting to one no-op listener, for a bounded time (default 30 s), against the same number
// of periodic steady_timers firing into the same no-op on as many threads. Prints the run
// lateness (p50, p99: how long after its slot, counted from the moment the job was added, each run
// started), the CPU time per 100,000 runs and the ratios ours / Asio.
//
//   system_scheduler_bench [jobs] [seconds] [workers]
//
// Ours runs its timer thread and `workers` worker threads (default: the processors the process may
// run on, as taskset leaves them); the Asio program runs io_context::run on workers + 1 threads,
// the same count.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mesh/log/log.h"
#include "mesh/macro/plain_context.h"
#include "mesh/macro/registry.h"
#include "mesh/sys/process.h"
#include "mesh/system/scheduler.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// What both sides record: per job the moment it was added and its runs so far; every lateness.
class Lateness {
 public:
  Lateness(size_t jobs, int64_t period_ns, int seconds)
      : period_ns_(period_ns), added_(jobs), runs_(jobs), samples_(jobs * static_cast<size_t>(seconds + 3)) {}
  void Added(size_t job) { added_[job] = SteadyNs(); }
  // The no-op's whole work: one slot number and one sample.
  void Ran(size_t job) {
    int64_t now = SteadyNs();
    int64_t k = runs_[job].fetch_add(1, std::memory_order_relaxed);
    size_t at = next_.fetch_add(1, std::memory_order_relaxed);
    if (at < samples_.size()) samples_[at] = now - (added_[job] + k * period_ns_);
  }
  size_t Runs() const { return std::min(next_.load(), samples_.size()); }
  double Percentile(double p) {
    size_t n = Runs();
    if (n == 0) return 0;
    std::vector<int64_t> sorted(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
    size_t at = std::min(n - 1, static_cast<size_t>(p * static_cast<double>(n)));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    return static_cast<double>(sorted[at]) / 1e3;  // microseconds
  }

 private:
  const int64_t period_ns_;
  std::vector<int64_t> added_;
  std::vector<std::atomic<int64_t>> runs_;
  std::vector<int64_t> samples_;
  std::atomic<size_t> next_{0};
};

struct Outcome {
  double p50_us;
  double p99_us;
  double cpu_per_100k_s;
  size_t runs;
};

// Its bindings are made once, so that a run costs the listener no more than the Asio handler.
class NoOpListener final : public mesh::didor::Listener, public mesh::macro::SPI {
 public:
  explicit NoOpListener(Lateness* lateness) : lateness_(lateness), btts_{Binding()} {}
  std::shared_ptr<mesh::macro::Att> Att() const override {
    auto att = std::make_shared<mesh::macro::Att>();
    att->Name = "bench";
    return att;
  }
  mesh::didor::Btts Btt() const override { return btts_; }
  mesh::cause::Error Listen(const mesh::macro::ContextPtr&,
                            const std::shared_ptr<mesh::types::Event>& event) const override {
    lateness_->Ran(std::strtoull(event->Binding->Code.c_str(), nullptr, 10));
    return {};
  }

 private:
  static std::shared_ptr<mesh::macro::Btt> Binding() {
    auto btt = std::make_shared<mesh::macro::Btt>();
    btt->Topic = "bench";
    btt->Code = "*";
    return btt;
  }

  Lateness* lateness_;
  const mesh::didor::Btts btts_;
};

Outcome Ours(size_t jobs, int seconds, size_t workers) {
  Lateness lateness(jobs, 1'000'000'000, seconds);
  auto listener = std::make_shared<NoOpListener>(&lateness);
  mesh::macro::Replacement filed = mesh::macro::ReplaceForTest<mesh::didor::Listener>(listener);
  mesh::system::SystemScheduler::Options options;
  options.jobs.workers = workers;
  // The node environment as the daemon has it after its first read: kept, not asked again.
  auto environ = std::make_shared<const mesh::types::Environ>(
      mesh::types::Environ{"", "QV0000000000000", "JG0000000000000000", "", "", "", ""});
  options.environ = [environ] { return environ; };
  auto scheduler = std::make_unique<mesh::system::SystemScheduler>(options);
  const mesh::macro::ContextPtr& ctx = mesh::macro::PlainContext::Background();
  double cpu_start = CpuSeconds();
  for (size_t i = 0; i < jobs; ++i) {
    auto topic = std::make_shared<mesh::types::Topic>();
    topic->Topic = "bench";
    topic->Code = std::to_string(i);
    lateness.Added(i);
    auto [id, err] = scheduler->Period(ctx, 1s, topic);
    if (err) {
      std::fprintf(stderr, "Period: %s\n", err.Text().c_str());
      std::exit(1);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (void)scheduler->Shutdown(ctx, 3s);
  scheduler.reset();
  double cpu = CpuSeconds() - cpu_start;
  size_t runs = lateness.Runs();
  return {lateness.Percentile(0.5), lateness.Percentile(0.99),
          runs ? cpu / static_cast<double>(runs) * 1e5 : 0, runs};
}

Outcome Asio(size_t jobs, int seconds, size_t threads) {
  Lateness lateness(jobs, 1'000'000'000, seconds);
  boost::asio::io_context io(static_cast<int>(threads));
  struct Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    Steady::time_point next;
  };
  std::vector<std::unique_ptr<Timer>> timers;
  timers.reserve(jobs);
  std::atomic<bool> stopping{false};
  std::function<void(size_t)> arm = [&](size_t i) {
    Timer& t = *timers[i];
    t.next += 1s;
    t.timer.expires_at(t.next);
    t.timer.async_wait([&, i](const boost::system::error_code& ec) {
      if (ec || stopping.load(std::memory_order_relaxed)) return;
      arm(i);
      lateness.Ran(i);
    });
  };
  double cpu_start = CpuSeconds();
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (size_t i = 0; i < jobs; ++i) {
    timers.push_back(std::make_unique<Timer>(io));
    lateness.Added(i);
    timers[i]->next = Steady::now();
    // The first run at once, then one each period, as the scheduler's fixed intervals do.
    boost::asio::post(io, [&, i] {
      arm(i);
      lateness.Ran(i);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stopping = true;
  io.stop();
  for (std::thread& t : pool) t.join();
  double cpu = CpuSeconds() - cpu_start;
  size_t runs = lateness.Runs();
  return {lateness.Percentile(0.5), lateness.Percentile(0.99),
          runs ? cpu / static_cast<double>(runs) * 1e5 : 0, runs};
}

}  // namespace

int main(int argc, char** argv) {
  size_t jobs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  size_t workers =
      argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::max<size_t>(2, mesh::sys::AllowedProcessors());
  if (jobs == 0 || seconds <= 0 || workers == 0) {
    std::fprintf(stderr, "usage: %s [jobs] [seconds] [workers]\n", argv[0]);
    return 2;
  }
  mesh::log::SetLevel(mesh::log::Level::kInfo);
  std::printf("%zu jobs at 1 s for %d s; ours: 1 timer + %zu workers, Asio: %zu threads\n", jobs, seconds,
              workers, workers + 1);
  Outcome ours = Ours(jobs, seconds, workers);
  Outcome asio = Asio(jobs, seconds, workers + 1);
  std::printf("%-22s %10s %10s %16s %10s\n", "", "p50 (us)", "p99 (us)", "CPU/100k runs", "runs");
  std::printf("%-22s %10.1f %10.1f %15.3fs %10zu\n", "system scheduler", ours.p50_us, ours.p99_us,
              ours.cpu_per_100k_s, ours.runs);
  std::printf("%-22s %10.1f %10.1f %15.3fs %10zu\n", "Asio steady_timers", asio.p50_us, asio.p99_us,
              asio.cpu_per_100k_s, asio.runs);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  double p99 = ratio(ours.p99_us, asio.p99_us);
  double cpu = ratio(ours.cpu_per_100k_s, asio.cpu_per_100k_s);
  std::printf("ratio p50 %.2fx, p99 %.2fx (goal: within 2x)%s, CPU %.2fx (goal: within 1.5x)%s\n",
              ratio(ours.p50_us, asio.p50_us), p99, p99 <= 2 ? "" : "  MISSED", cpu,
              cpu <= 1.5 ? "" : "  MISSED");
  return 0;
}
