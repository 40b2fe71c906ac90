// The pooled buffer of the connection toolkit: a block from the buffer
// allocator with a readable window [start, end) inside its capacity. The space
// before start is headroom, where a codec prepends a header without copying
// the payload; the space after end is where the next read lands. The block
// goes back to the allocator when the buffer is dropped.
//
//   0 ........ start ======== end ........ capacity
//     headroom      Bytes()        FreeBytes()
//
// Offsets beyond the block are programming errors and end the process.
#pragma once

#include <cstddef>
#include <span>

#include "Harlix/common/pool/bytes.h"

namespace harlix::common::pool {

class Buffer {
 public:
  // Size of a packet buffer: one datagram read.
  static constexpr size_t kPacketSize = 16384;

  // A buffer without a block (capacity 0).
  Buffer() = default;
  // An empty buffer of capacity `n` (from the allocator's classes up to 64 KiB).
  static Buffer NewSize(size_t n);
  static Buffer NewPacket() { return NewSize(kPacketSize); }
  // Wraps `b`: capacity b.size(), all of it readable.
  static Buffer From(Bytes b);

  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // The readable bytes [start, end).
  std::span<std::byte> Bytes() const { return {block_.data() + start_, end_ - start_}; }
  // The free space after the readable bytes [end, capacity).
  std::span<std::byte> FreeBytes() const { return {block_.data() + end_, cap_ - end_}; }
  size_t Len() const { return end_ - start_; }
  size_t FreeLen() const { return cap_ - end_; }
  size_t Cap() const { return cap_; }
  size_t Start() const { return start_; }
  // Room left before the readable bytes.
  size_t Headroom() const { return start_; }
  bool IsEmpty() const { return end_ == start_; }

  // Appends `n` bytes (n <= FreeLen()) and returns them: after a read into
  // FreeBytes(), Extend(read) takes the bytes in.
  std::span<std::byte> Extend(size_t n);
  // Grows the readable bytes `n` into the headroom and returns the new front.
  std::span<std::byte> ExtendHeader(size_t n);
  // Drops `n` bytes from the front (n <= Len()).
  void Advance(size_t n);
  // Keeps only the first `n` readable bytes (n <= Len()).
  void Truncate(size_t n);
  // Empties the buffer and leaves `headroom` bytes before the next write.
  void Reset(size_t headroom = 0);
  // Gives up the block (length = capacity, for pool::Put) and leaves the buffer without one.
  pool::Bytes Release();

 private:
  pool::Bytes block_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t cap_ = 0;
};

}  // namespace harlix::common::pool
