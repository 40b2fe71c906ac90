// The engine's buffer allocator: 11 size classes, the powers of two from 64
// bytes to 64 KiB, whose blocks go back to a free list when their users give
// them back, so that steady packet and relay traffic allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/pool/bytes.h"

namespace harlix::common::pool {

inline constexpr int kNumClasses = 11;
inline constexpr size_t kMinBlock = 64;
inline constexpr size_t kMaxBlock = 65536;

// The class whose block is the smallest that holds `n` bytes (1 <= n <= 64 KiB).
int SizeClass(size_t n);
inline constexpr size_t ClassBlockSize(int cls) { return kMinBlock << cls; }

// "allocator Put() incorrect buffer size": Put of a capacity that is not a power of two.
const Error& ErrIncorrectSize();

// The allocator contract. Both operations are safe to call from any thread
// at the same time.
class Allocator {
 public:
  virtual ~Allocator() = default;
  // A buffer of length `size`: empty for 0; from the free list of its class
  // (capacity = the class's block size, old contents kept) up to 64 KiB; a
  // plain block of exactly `size` bytes above that. A negative size is a
  // programming error and ends the process ("alloc.Get: len out of range").
  virtual Bytes Get(std::int64_t size) = 0;
  // Takes `buf` back. Only its capacity matters: a power of two from 64 to
  // 64 KiB goes to that class's free list; 0, 1..32 and above 64 KiB are just
  // freed; anything else is freed and answered with ErrIncorrectSize().
  virtual Error Put(Bytes buf) = 0;
};

// A new allocator with 11 empty free lists.
std::unique_ptr<Allocator> NewAllocator();

// The process-wide allocator, made on first use and never replaced.
Allocator& DefaultAllocator();

// Get and Put of the default allocator.
Bytes Get(std::int64_t size);
Error Put(Bytes buf);

}  // namespace harlix::common::pool
