// --relay_cpus=LIST and --load_cpus=LIST for the benchmarks that set a relay
// or server of ours against peers from Debian's packages (taskset's form,
// "0-4,7"): the process takes the first set before the runtime starts, so
// the engine's workers (one per processor of it) and every peer started
// from this process inherit it; load generators and origins hold to the
// second, so every server gets the same processors and none shares them
// with the load.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace harlix::bench {

inline cpu_set_t g_load_cpus;
inline bool g_pin_load = false;

// Reads taskset's list form; false when it is malformed or empty.
inline bool ParseCpuList(std::string_view list, cpu_set_t& set) {
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = std::min(list.find(',', at), list.size());
    const std::string part(list.substr(at, end - at));
    const size_t dash = part.find('-');
    const int lo = std::atoi(part.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    at = end + 1;
  }
  return CPU_COUNT(&set) > 0;
}

// Takes the two options out of argv; false (with a message) when one is
// malformed or the process may not take the relay set.
inline bool TakeCpuOptions(int& argc, char** argv) {
  for (int i = 1; i < argc;) {
    const std::string_view arg = argv[i];
    const bool relay = arg.starts_with("--relay_cpus="), load = arg.starts_with("--load_cpus=");
    if (!relay && !load) {
      ++i;
      continue;
    }
    cpu_set_t set;
    if (!ParseCpuList(arg.substr(arg.find('=') + 1), set)) {
      std::fprintf(stderr, "bad processor list: %s\n", argv[i]);
      return false;
    }
    if (load) {
      g_load_cpus = set;
      g_pin_load = true;
    } else if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity");
      return false;
    }
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
  }
  return true;
}

// Holds the calling thread (and what it starts from then on) to the load's
// processors, when they were given.
inline void PinToLoadCpus() {
  if (g_pin_load) ::pthread_setaffinity_np(pthread_self(), sizeof g_load_cpus, &g_load_cpus);
}

}  // namespace harlix::bench
