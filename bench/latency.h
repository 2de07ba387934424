// Latency figures of a call made by many callers at once for a span of time: p50, p99 and calls
// per second, for the benchmarks that set our transport beside a bare peer.
#pragma once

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
  const Percentiles p = PercentilesOf(latencies);
  Figures f;
  if (p.count == 0) return f;
  f.p50_us = p.p50_us;
  f.p99_us = p.p99_us;
  f.calls_per_s = static_cast<double>(p.count) / static_cast<double>(seconds.count());
  f.failures = failures;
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
