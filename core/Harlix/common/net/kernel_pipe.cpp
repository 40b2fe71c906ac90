/*
 * Hands out pipes from a mutex-guarded, process-wide stack and makes a new one only when the stack
 * is empty. On destruction a pipe marked empty goes back if there is room; otherwise both ends are
 * closed.
 */
#include "Harlix/common/net/kernel_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <vector>

namespace harlix::net {
namespace {

struct Store {
  std::mutex mu;
  std::vector<std::array<int, 2>> pipes;
};

// Never destroyed: pipes are given back from any thread until the process
// ends, and the descriptors then go with it.
Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

}  // namespace

KernelPipe KernelPipe::Take() {
  Store& s = TheStore();
  {
    std::lock_guard lk(s.mu);
    if (!s.pipes.empty()) {
      auto [rd, wr] = s.pipes.back();
      s.pipes.pop_back();
      return KernelPipe(rd, wr);
    }
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return KernelPipe();
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kCapacity));
  return KernelPipe(fds[0], fds[1]);
}

KernelPipe::KernelPipe(KernelPipe&& other) noexcept : empty_(other.empty_) {
  fds_[0] = other.fds_[0];
  fds_[1] = other.fds_[1];
  // Makes ok() false on the source and its destructor return early, so the pair is not stored or
  // closed twice.
  other.fds_[0] = other.fds_[1] = -1;
}

KernelPipe::~KernelPipe() {
  if (fds_[0] < 0) return;
  if (empty_) {
    Store& s = TheStore();
    std::lock_guard lk(s.mu);
    // With 16 pipes kept, a seventeenth falls through to the closes below.
    if (s.pipes.size() < kKept) {
      s.pipes.push_back({fds_[0], fds_[1]});
      return;
    }
  }
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace harlix::net
