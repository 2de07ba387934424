// A console reporter of Google Benchmark that keeps the time per iteration of every run, so that a
// benchmark program can print the ratios of pairs of runs at the end (of their medians when the
// runs are repeated).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace mesh::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the run.
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate) {
        times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      } else if (r.aggregate_name == "median") {
        times_[r.run_name.str()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints time of ours / time of theirs, marked when it is not below goal.
  void Ratio(const std::string& label, const std::string& ours, const std::string& theirs, double goal) {
    if (!times_.count(ours) || !times_.count(theirs)) return;
    double r = times_[ours] / times_[theirs];
    std::printf("%-62s %6.3fx  (goal: below %.2fx)%s\n", label.c_str(), r, goal, r < goal ? "" : "  MISSED");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace mesh::bench
