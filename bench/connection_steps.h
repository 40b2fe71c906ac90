// Where one client's connection spends its time: the five steps of a
// proxied connection (connect, the SOCKS5 greeting's answer, the request's,
// the echoed bytes, the close), timed by the client's own clock over many
// connections made one after another, and printed as a row of means in
// microseconds, so that a gap between two paths shows in the step that holds
// it. A path without a handshake spends nothing in the middle two.
#pragma once

#include <chrono>
#include <cstdio>

namespace harlix::bench {

constexpr int kSteps = 5;

// The table's heading, its first column `width` wide.
inline void PrintStepsHeading(int width) {
  std::printf("%-*s %8s %8s %8s %8s %8s %8s\n", width, "path", "connect", "greeting", "request", "data", "close",
              "total");
}

// Runs `one(stamps)` `count` times; each run stamps the six instants around
// the steps (stamps[0] before the connect, stamps[5] after the close) and
// says whether its connection went through. Prints the path's row, the mean
// of each step and their sum, or that a connection failed (at the first
// that did).
template <class One>
void PrintSteps(const char* path, int width, int count, One one) {
  using Clock = std::chrono::steady_clock;
  double sum[kSteps] = {};
  for (int done = 0; done < count; ++done) {
    Clock::time_point stamps[kSteps + 1];
    if (!one(stamps)) {
      std::printf("%-*s a connection failed\n", width, path);
      return;
    }
    for (int i = 0; i < kSteps; ++i) {
      sum[i] += std::chrono::duration<double, std::micro>(stamps[i + 1] - stamps[i]).count();
    }
  }
  std::printf("%-*s", width, path);
  double total = 0;
  for (double v : sum) {
    std::printf(" %8.1f", v / count);
    total += v / count;
  }
  std::printf(" %8.1f\n", total);
}

}  // namespace harlix::bench
