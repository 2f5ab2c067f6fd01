#pragma once
// The main() of the ratchet benchmarks. The process log prints every ratchet step to stdout,
// which is part of what a message costs in the app and so stays in; its console output goes to
// /dev/null and the table is printed on stderr instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "bench/goals.h"

namespace varnel::bench {

// `goals`, when given, prints the goal lines on stderr after the table.
inline int runWithStdoutSilenced(
    int argc, char** argv, benchmark::ConsoleReporter::OutputOptions options,
    const std::function<void(const SummaryReporter&, std::ostream&)>& goals = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::cout.flush();
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
  }
  SummaryReporter reporter(options);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (goals) goals(reporter, std::cerr);
  benchmark::Shutdown();
  return 0;
}

}  // namespace varnel::bench
