#include "Harlix/common/pool/builder.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace harlix::common::pool {

namespace {

// Idle builders kept, and the largest storage worth keeping: a builder that
// grew past it for one big frame is freed rather than pinned in the pool.
constexpr size_t kMaxIdle = 256;
constexpr size_t kMaxKeptCap = 64 * 1024;

struct BuilderPool {
  std::mutex mu;
  std::vector<ByteBuilder*> idle;
};

BuilderPool& Pool() {
  // Never destroyed: builders may come back while the process exits.
  static BuilderPool* const p = new BuilderPool();
  return *p;
}

}  // namespace

void ByteBuilder::Write(std::span<const std::byte> b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  last_read_byte_ = false;
}

void ByteBuilder::WriteByte(std::byte b) {
  buf_.push_back(b);
  last_read_byte_ = false;
}

void ByteBuilder::WriteString(std::string_view s) { Write(std::as_bytes(std::span(s.data(), s.size()))); }

size_t ByteBuilder::Read(std::span<std::byte> out) {
  size_t n = std::min(out.size(), Len());
  if (n > 0) std::memcpy(out.data(), buf_.data() + off_, n);
  off_ += n;
  last_read_byte_ = false;
  if (off_ == buf_.size()) {
    // Everything was read: start again at the front of the storage.
    buf_.clear();
    off_ = 0;
  }
  return n;
}

bool ByteBuilder::ReadByte(std::byte& out) {
  last_read_byte_ = false;
  if (Len() == 0) return false;
  out = buf_[off_++];
  last_read_byte_ = true;
  return true;
}

bool ByteBuilder::UnreadByte() {
  if (!last_read_byte_ || off_ == 0) return false;
  --off_;
  last_read_byte_ = false;
  return true;
}

void ByteBuilder::Reset() {
  buf_.clear();
  off_ = 0;
  last_read_byte_ = false;
}

void BuilderReturn::operator()(ByteBuilder* b) const {
  if (!b) return;
  b->Reset();
  if (b->Cap() <= kMaxKeptCap) {
    auto& pool = Pool();
    std::lock_guard lk(pool.mu);
    if (pool.idle.size() < kMaxIdle) {
      pool.idle.push_back(b);
      return;
    }
  }
  delete b;
}

BuilderPtr GetBuffer() {
  auto& pool = Pool();
  {
    std::lock_guard lk(pool.mu);
    if (!pool.idle.empty()) {
      ByteBuilder* b = pool.idle.back();
      pool.idle.pop_back();
      return BuilderPtr(b);
    }
  }
  return BuilderPtr(new ByteBuilder());
}

void PutBuffer(BuilderPtr b) { b.reset(); }

}  // namespace harlix::common::pool
