// Console reporter that also keeps each run's items_per_second, keyed by
// benchmark name, arguments and thread count, so that a benchmark program
// can print the ratio of two rates measured in the same run. Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true on a
// busy machine: the ratio then uses the medians of interleaved repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With --benchmark_repetitions, the median stands for the repetitions.
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!single && run.aggregate_name != "median") continue;
      const Key key{run.run_name.function_name, run.run_name.args, run.threads};
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[key] = it->second.value;
      for (const auto& [name, counter] : run.counters) counters_[key][name] = counter.value;
    }
  }

  // Counter `counter` of name/args at threads, or -1 when it was not reported.
  double Counter(const std::string& name, const std::string& args, int threads, const std::string& counter) const {
    auto run = counters_.find({name, args, threads});
    if (run == counters_.end()) return -1;
    auto it = run->second.find(counter);
    return it == run->second.end() ? -1 : it->second;
  }

  // Rate of name/args at threads, or 0 when it did not run.
  double Rate(const std::string& name, const std::string& args, int threads) const {
    auto it = rates_.find({name, args, threads});
    return it == rates_.end() ? 0 : it->second;
  }

  // Rate of `name` over rate of `baseline`, or 0 when the baseline did not run.
  double Ratio(const std::string& name, const std::string& baseline, const std::string& args, int threads) const {
    const double base = Rate(baseline, args, threads);
    return base > 0 ? Rate(name, args, threads) / base : 0;
  }

 private:
  using Key = std::tuple<std::string, std::string, int>;
  std::map<Key, double> rates_;
  std::map<Key, std::map<std::string, double>> counters_;
};
