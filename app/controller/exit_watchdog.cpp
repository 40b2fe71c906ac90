/*
 * Runs a callback on a separate thread once a time limit passes, unless cancelled first, and
 * offers a hard process end that needs no event loop.
 */
#include "app/controller/exit_watchdog.h"

#include <signal.h>
#include <unistd.h>

namespace norvane {

ExitWatchdog::ExitWatchdog(std::chrono::milliseconds limit, std::function<void()> fire) {
  thread_ = std::thread([this, limit, fire = std::move(fire)] {
    std::unique_lock lock(mutex_);
    // The predicate also catches a cancel made before the wait began.
    if (wake_.wait_for(lock, limit, [this] { return cancelled_; })) return;
    // Released first, so that fire may call cancel() without deadlocking.
    lock.unlock();
    fire();
  });
}

ExitWatchdog::~ExitWatchdog() { cancel(); }

void ExitWatchdog::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void hardExitProcess(long corePid, const char* socketPath) {
  if (corePid > 0) ::kill(static_cast<pid_t>(corePid), SIGKILL);
  if (socketPath && *socketPath) ::unlink(socketPath);
  ::_exit(0);
}

}  // namespace norvane
