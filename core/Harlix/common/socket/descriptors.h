// The process's descriptor budget: the soft limit raised to the hard one at
// start, and a reserve that accepted connections may not use, so that the
// engine's own files, dials and the command channel still get descriptors
// when clients hold all the others.
#pragma once

#include <cstddef>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::common::socket {

// Raises the soft RLIMIT_NOFILE to the hard limit.
Error RaiseOpenFileLimit();

// How many descriptors below the soft limit stay free of accepted
// connections: a sixteenth of the limit, at least 64.
size_t DescriptorReserve(size_t soft_limit);

// True when the accepted descriptor `fd` reaches into the reserve. Numbers
// are handed out lowest first, so every number below `fd` is in use. The
// limit is read again only every 100 ms or near the reserve, not per call.
bool InDescriptorReserve(int fd);

// The pause of an accept loop after a failure that is not its close (no
// descriptors left, no memory): 5 ms, doubled on each failure in a row up to
// a second, so a lasting failure neither spins nor keeps the worker busy.
class AcceptBackoff {
 public:
  Task<void> Pause();
  void Reset() { next_ = kFirst; }

 private:
  static constexpr Duration kFirst = std::chrono::milliseconds(5);
  static constexpr Duration kMax = std::chrono::seconds(1);
  Duration next_ = kFirst;
};

}  // namespace harlix::common::socket
