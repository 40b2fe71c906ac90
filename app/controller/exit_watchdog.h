// The exit sequence's last resort: a timer on a thread of its own that ends
// the process when the sequence has not finished in time, even while the
// event loop is blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace norvane {

class ExitWatchdog {
 public:
  // Arms at once: `fire` runs on the watchdog's thread after `limit`
  // unless cancel() came first.
  ExitWatchdog(std::chrono::milliseconds limit, std::function<void()> fire);
  ~ExitWatchdog();  // cancels
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;

  void cancel();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};

// Ends the process from any thread: kills `corePid` (when above 0), removes
// `socketPath` (when given) and calls _exit(0). Only async-signal-safe calls.
[[noreturn]] void hardExitProcess(long corePid, const char* socketPath);

}  // namespace norvane
