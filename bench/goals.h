#pragma once
// The goal lines a benchmark program prints last, and the reporter that keeps what they are
// computed from: per benchmark the median of its repetitions (or its one run).
#include <benchmark/benchmark.h>

#include <iomanip>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace varnel::bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Result {
    double ms = 0;     // real time per iteration, in the benchmark's unit
    double cpuMs = 0;  // CPU time per iteration, in the same unit
    std::map<std::string, double> counters;
  };

  using benchmark::ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      Result r;
      r.ms = run.GetAdjustedRealTime();
      r.cpuMs = run.GetAdjustedCPUTime();
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
      const std::string& args = run.run_name.args;
      m_results[run.run_name.function_name + (args.empty() ? "" : "/" + args)] = r;
    }
  }

  // "BM_Name" or "BM_Name/arg/arg".
  const Result* find(const std::string& name) const {
    auto it = m_results.find(name);
    return it == m_results.end() ? nullptr : &it->second;
  }

  // Real time of a over real time of b; -1 when either was not measured.
  double ratio(const std::string& a, const std::string& b, bool cpu = false) const {
    const Result* x = find(a);
    const Result* y = find(b);
    if (!x || !y) return -1;
    const double bt = cpu ? y->cpuMs : y->ms;
    return bt > 0 ? (cpu ? x->cpuMs : x->ms) / bt : -1;
  }

 private:
  std::map<std::string, Result> m_results;
};

// One goal line; a ratio below 0 was not measured in this run.
inline void printGoal(std::ostream& out, const std::string& name, double ratio, double limit) {
  out << "goal " << name << ": ";
  if (ratio < 0) {
    out << "not measured";
  } else {
    out << std::fixed << std::setprecision(3) << ratio << std::defaultfloat;
  }
  out << " (limit " << limit << ")\n";
}

}  // namespace varnel::bench
