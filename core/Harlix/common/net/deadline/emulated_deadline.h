// The deadline state the stream and packet read-deadline emulations share:
// the emulated deadline, whether reads pass straight through for good, and
// whether a direct read is running.
#pragma once

#include <atomic>
#include <functional>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/deadline/pipe_deadline.h"

namespace harlix::net::deadline {

class EmulatedDeadline {
 public:
  explicit EmulatedDeadline(std::function<void()> on_set) : deadline_(std::move(on_set)) {}

  // Emulates `t`, unless a direct read is blocked in the inner connection:
  // only the inner connection's own deadline can end that read, so from
  // then on deadlines go to it (`set_inner`) for good.
  Error Set(TimePoint t, const std::function<Error(TimePoint)>& set_inner) {
    if (disable_pipe_.load()) return set_inner(t);
    if (in_read_.load()) {
      disable_pipe_.store(true);
      return set_inner(t);
    }
    deadline_.Set(t);
    return Error();
  }

  // True when a read should go straight to the inner connection.
  bool Direct() const { return disable_pipe_.load() || deadline_.Get() == kNoDeadline; }
  bool Passed() const { return deadline_.Passed(); }
  TimePoint Get() const { return deadline_.Get(); }
  // Brackets a direct read.
  void BeginDirect() { in_read_.store(true); }
  void EndDirect() { in_read_.store(false); }

 private:
  PipeDeadline deadline_;
  std::atomic<bool> disable_pipe_{false};
  std::atomic<bool> in_read_{false};
};

}  // namespace harlix::net::deadline
