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
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      micros[r.run_name.str()] = r.GetAdjustedRealTime() *
                                 benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                                 benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  // NAN when the benchmark did not run.
  double get(const std::string& name) const {
    auto it = micros.find(name);
    return it == micros.end() ? NAN : it->second;
  }
};

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }
