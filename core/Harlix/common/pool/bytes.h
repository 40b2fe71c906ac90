// An owned byte block with a length and a capacity, as the buffer allocator
// hands it out: [data, data+size) is the part in use, [data, data+capacity)
// the whole block. Dropping a Bytes frees its block as ordinary memory; give
// it to pool::Put instead to have the block reused.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <span>
#include <utility>

namespace harlix::common::pool {

class Bytes {
 public:
  Bytes() = default;
  // A new zero-filled block of `cap` bytes of which the first `len` are in use
  // (len <= cap), taken from no pool.
  static Bytes Allocate(size_t len, size_t cap);
  // Takes ownership of a block that came from std::malloc/std::calloc.
  static Bytes Adopt(std::byte* data, size_t len, size_t cap) { return Bytes(data, len, cap); }

  Bytes(Bytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      if (data_) std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      len_ = std::exchange(o.len_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() {
    if (data_) std::free(data_);
  }

  std::byte* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  std::span<std::byte> span() const { return {data_, len_}; }
  // The whole block, whatever the length.
  std::span<std::byte> block() const { return {data_, cap_}; }

  // Sets the length; a length above the capacity is clamped to it. The
  // capacity never changes, which is what lets Put find the block's class.
  void resize(size_t len) { len_ = len < cap_ ? len : cap_; }

  // Gives up ownership of the block (to be freed with std::free).
  std::byte* release() {
    len_ = cap_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  Bytes(std::byte* data, size_t len, size_t cap) : data_(data), len_(len), cap_(cap) {}
  std::byte* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace harlix::common::pool
