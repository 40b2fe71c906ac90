// Test helper: collects the engine's log lines from the moment it is made.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Harlix/log/log.h"
#include "Harlix/testing/testing.h"

namespace harlix::log::logtest {

class LogLines {
 public:
  LogLines() : sub_(*log::Subscribe()) {}
  ~LogLines() { log::UnSubscribe(sub_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Waits up to `limit` for a line that starts with `prefix`; "" when none came.
  std::string WaitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto e = harlix::testing::RunTask(sub_->Recv(deadline));
      if (!e) break;
      lines_.push_back(e->payload);
      if (e->payload.starts_with(prefix)) return e->payload;
    }
    return "";
  }
  // Takes in every line logged so far without waiting.
  void Drain() {
    while (auto e = sub_->TryRecv()) lines_.push_back(e->payload);
  }
  // How many collected lines start with `prefix` (after Drain).
  int Count(const std::string& prefix) {
    Drain();
    int n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  common::observable::Subscription<log::Event> sub_;
  std::vector<std::string> lines_;
};

}  // namespace harlix::log::logtest
