// A kernel pipe for splice(2), taken from and given back to a small
// process-wide store so that a relayed connection does not pay for making
// and enlarging a pipe per direction.
#pragma once

#include <cstddef>

namespace harlix::net {

class KernelPipe {
 public:
  // Capacity asked for a new pipe (the kernel may grant less).
  static constexpr size_t kCapacity = 1 << 20;
  // Most empty pipes kept for reuse; any beyond are closed. Enlarged pipes
  // count against the user's pipe page limit even when idle, so few are kept.
  static constexpr size_t kKept = 16;

  // A kept pipe, or a new non-blocking, close-on-exec one; !ok() when none
  // could be made.
  static KernelPipe Take();

  KernelPipe() = default;
  // Goes back to the store while it is known to be empty, else it is closed:
  // a pipe with bytes left in it must never reach another connection.
  ~KernelPipe();
  KernelPipe(KernelPipe&& other) noexcept;
  KernelPipe& operator=(KernelPipe&&) = delete;
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int rd() const { return fds_[0]; }
  int wr() const { return fds_[1]; }

  // The holder tracks what it put in and took out: bytes went in, or all of
  // them came out again.
  void Filled() { empty_ = false; }
  void Drained() { empty_ = true; }

 private:
  KernelPipe(int rd, int wr) : fds_{rd, wr} {}

  int fds_[2] = {-1, -1};
  bool empty_ = true;
};

}  // namespace harlix::net
