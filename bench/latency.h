// Latency figures of a call made by many callers at once for a span of time: p50, p99 and calls
// per second, for the benchmarks that set our transport beside a bare peer.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace mesh::bench {

struct Figures {
  double p50_us = 0, p99_us = 0, calls_per_s = 0;
  // CPU time of the whole process per call (microseconds): steadier than the rates on a loaded
  // machine.
  double cpu_us = 0;
  int failures = 0;
};

struct Percentiles {
  double p50_us = 0, p99_us = 0;
  size_t count = 0;  // latencies measured
};

// The p50 and p99 of every caller's latencies (microseconds) taken together.
inline Percentiles PercentilesOf(const std::vector<std::vector<double>>& latencies) {
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Percentiles p;
  p.count = all.size();
  if (all.empty()) return p;
  p.p50_us = all[all.size() / 2];
  p.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return p;
}

// callers tasks make calls (one call: true when it succeeded) for seconds.
Figures Measure(const std::function<bool()>& call, int callers, std::chrono::seconds seconds) {
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<int> failures{0};
  const auto end = std::chrono::steady_clock::now() + seconds;
  std::vector<std::thread> threads;
  timespec cpu_start{}, cpu_end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      while (std::chrono::steady_clock::now() < end) {
        const auto start = std::chrono::steady_clock::now();
        if (!call()) ++failures;
        latencies[i].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);
  const Percentiles p = PercentilesOf(latencies);
  Figures f;
  if (p.count == 0) return f;
  f.p50_us = p.p50_us;
  f.p99_us = p.p99_us;
  f.calls_per_s = static_cast<double>(p.count) / static_cast<double>(seconds.count());
  f.failures = failures;
  f.cpu_us = (static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) * 1e6 +
              static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e3) /
             static_cast<double>(p.count);
  return f;
}

// The rows of a benchmark, (body bytes, callers): the one row of the command line
// "[seconds] callers [body bytes]" (body bytes 100 unless given, at least 25), else the defaults.
inline std::vector<std::pair<size_t, int>> Rows(int argc, char** argv,
                                                std::vector<std::pair<size_t, int>> defaults) {
  if (argc <= 2) return defaults;
  const size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100;
  return {{std::max<size_t>(25, bytes), std::max(1, std::atoi(argv[2]))}};
}

}  // namespace mesh::bench
