#include "Harlix/common/socket/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "Harlix/common/runtime/runtime.h"

namespace harlix::common::socket {

Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::FromErrno(errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::FromErrno(errno);
  return {};
}

size_t DescriptorReserve(size_t soft_limit) { return std::max<size_t>(64, soft_limit / 16); }

bool InDescriptorReserve(int fd) {
  rlimit lim{};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  const auto soft = static_cast<size_t>(lim.rlim_cur);
  const size_t reserve = DescriptorReserve(soft);
  return soft <= reserve || static_cast<size_t>(fd) >= soft - reserve;
}

Task<void> AcceptBackoff::Pause() {
  const Duration pause = next_;
  next_ = std::min(next_ * 2, kMax);
  co_await Sleep(pause);
}

}  // namespace harlix::common::socket
