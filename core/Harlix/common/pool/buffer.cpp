/*
 * Moves a readable window over a block from the allocator by changing offsets, so payload bytes
 * are never copied. Every move is checked before it is applied, which keeps start_ <= end_ <= cap_
 * between calls. The block goes to Put on destruction or assignment, or to the caller through
 * Release.
 */
#include "Harlix/common/pool/buffer.h"

#include <utility>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/pool/fatal.h"

namespace harlix::common::pool {

Buffer Buffer::NewSize(size_t n) {
  Buffer b;
  b.block_ = Get(static_cast<std::int64_t>(n));
  // The capacity is the size asked for, even if the block is larger: 3000 stays 3000 on a
  // 4096-byte block.
  b.cap_ = n;
  return b;
}

Buffer Buffer::From(pool::Bytes bytes) {
  Buffer b;
  b.cap_ = b.end_ = bytes.size();
  b.block_ = std::move(bytes);
  return b;
}

Buffer::Buffer(Buffer&& o) noexcept
    : block_(std::move(o.block_)),
      start_(std::exchange(o.start_, 0)),
      end_(std::exchange(o.end_, 0)),
      cap_(std::exchange(o.cap_, 0)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // The old block must go to Put first; the move assignment below would free it as ordinary
    // memory.
    Put(std::move(block_));
    block_ = std::move(o.block_);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

Buffer::~Buffer() { Put(std::move(block_)); }

std::span<std::byte> Buffer::Extend(size_t n) {
  if (n > FreeLen()) Fatal("buffer: extend beyond capacity");
  end_ += n;
  return {block_.data() + end_ - n, n};
}

std::span<std::byte> Buffer::ExtendHeader(size_t n) {
  if (n > start_) Fatal("buffer: header larger than headroom");
  start_ -= n;
  return {block_.data() + start_, n};
}

void Buffer::Advance(size_t n) {
  if (n > Len()) Fatal("buffer: advance beyond end");
  start_ += n;
}

void Buffer::Truncate(size_t n) {
  if (n > Len()) Fatal("buffer: truncate beyond end");
  end_ = start_ + n;
}

void Buffer::Reset(size_t headroom) {
  if (headroom > cap_) Fatal("buffer: headroom beyond capacity");
  start_ = end_ = headroom;
}

pool::Bytes Buffer::Release() {
  start_ = end_ = cap_ = 0;
  pool::Bytes b = std::move(block_);
  b.resize(b.capacity());
  return b;
}

}  // namespace harlix::common::pool
