// What a benchmark program prints after its runs: each figure beside its target.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

// Keeps the real time per iteration, in microseconds, by benchmark name.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> micros;
  std::map<std::string, std::map<std::string, double>> counters;  // by benchmark, then name
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      for (const auto& [name, counter] : r.counters)
        counters[r.run_name.str()][name] = counter.value;
      micros[r.run_name.str()] = r.GetAdjustedRealTime() *
                                 benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                                 benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  // A counter the benchmark set; NAN when it did not run.
  double counter(const std::string& name, const std::string& key) const {
    auto run = counters.find(name);
    if (run == counters.end()) return NAN;
    auto it = run->second.find(key);
    return it == run->second.end() ? NAN : it->second;
  }
  // NAN when the benchmark did not run.
  double get(const std::string& name) const {
    auto it = micros.find(name);
    return it == micros.end() ? NAN : it->second;
  }
};

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }
