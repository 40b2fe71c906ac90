/*
 * Buffers reads from one source in a block allocated on first use, with the unread bytes between
 * r_ and w_. Fill moves them to the front and adds one read; the reading methods call it when they
 * run short. A failed read is kept in err_ until TakeErr hands it out once, and last_byte_ is the
 * byte UnreadByte may restore, or -1.
 */
#include "Harlix/common/net/bufio.h"

#include <algorithm>
#include <cstring>

namespace harlix::net {

const Error& BufferedReader::ErrBufferFull() {
  static const Error e = Error::New("bufio: buffer full");
  return e;
}

const Error& BufferedReader::ErrInvalidUnreadByte() {
  static const Error e = Error::New("bufio: invalid use of UnreadByte", ErrorKind::kInvalid);
  return e;
}

Error BufferedReader::TakeErr() {
  Error e = std::move(err_);
  // Cleared so that a later call tries the source again.
  err_ = Error();
  return e;
}

std::byte* BufferedReader::Buf() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<std::byte[]>(size_);
  return buf_.get();
}

std::span<const std::byte> BufferedReader::Unread() const {
  if (!buf_) return {};
  return {buf_.get() + r_, w_ - r_};
}

// Needs room for at least one byte after the move, so callers use it only while the buffer is not
// full. It overwrites memory that earlier spans from Peek or TakeBuffered point to.
Task<bool> BufferedReader::Fill() {
  std::byte* buf = Buf();
  if (r_ > 0) {
    std::memmove(buf, buf + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = co_await src_->Read(std::span(buf + w_, size_ - w_));
  if (!n) {
    err_ = n.error();
    co_return false;
  }
  w_ += *n;
  co_return true;
}

Task<Result<size_t>> BufferedReader::Read(std::span<std::byte> p) {
  if (p.empty()) co_return 0;
  if (r_ == w_) {
    if (err_) co_return Fail(TakeErr());
    // A large read into an empty buffer goes straight to the caller, saving a copy; the last byte
    // is still noted for UnreadByte.
    if (p.size() >= size_) {
      auto n = co_await src_->Read(p);
      if (n && *n > 0) last_byte_ = static_cast<int>(p[*n - 1]);
      co_return n;
    }
    r_ = w_ = 0;
    if (!co_await Fill()) co_return Fail(TakeErr());
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.get() + r_, n);
  r_ += n;
  last_byte_ = static_cast<int>(buf_[r_ - 1]);
  co_return n;
}

Task<Result<std::byte>> BufferedReader::ReadByte() {
  while (r_ == w_) {
    if (err_) co_return Fail(TakeErr());
    if (!co_await Fill()) co_return Fail(TakeErr());
  }
  std::byte b = buf_[r_++];
  last_byte_ = static_cast<int>(b);
  co_return b;
}

Error BufferedReader::UnreadByte() {
  // With r_ at 0 and bytes unread, there is no slot in front of them for the byte.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte();
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;  // the buffer is empty: the byte becomes its only content
  }
  // Written again because after a direct read this slot doesn't hold that byte.
  Buf()[r_] = static_cast<std::byte>(last_byte_);
  last_byte_ = -1;
  return Error();
}

Task<Result<std::span<const std::byte>>> BufferedReader::Peek(size_t n) {
  last_byte_ = -1;
  while (w_ - r_ < n && w_ - r_ < size_ && !err_) {
    if (!co_await Fill()) break;
  }
  std::span<const std::byte> have = Unread().first(std::min(n, w_ - r_));
  // With a size of 4096, asking for 5000 fills the buffer and then fails here, with the bytes
  // still unread.
  if (n > size_) co_return Fail(ErrBufferFull());
  if (have.size() < n) co_return Fail(TakeErr());
  co_return have;
}

Task<Result<size_t>> BufferedReader::Discard(size_t n) {
  last_byte_ = -1;
  size_t done = 0;
  while (done < n) {
    if (r_ == w_) {
      if (err_ || !co_await Fill()) co_return Fail(TakeErr());
      continue;
    }
    size_t k = std::min(n - done, w_ - r_);
    r_ += k;
    done += k;
  }
  co_return done;
}

bool BufferedReader::AppendData(std::span<const std::byte> data) {
  size_t unread = w_ - r_;
  if (size_ - unread < data.size()) return false;
  std::byte* buf = Buf();
  // Room before r_ counts too: with size 4096, r_ 1000 and w_ 4000, 500 bytes don't fit in the
  // last 96, so the 3000 unread ones move to the front.
  if (size_ - w_ < data.size()) {
    std::memmove(buf, buf + r_, unread);
    r_ = 0;
    w_ = unread;
  }
  std::memcpy(buf + w_, data.data(), data.size());
  w_ += data.size();
  return true;
}

std::span<const std::byte> BufferedReader::TakeBuffered() {
  // Taken before r_ moves, and valid until the buffer is next written.
  std::span<const std::byte> out = Unread();
  r_ = w_;
  last_byte_ = -1;
  return out;
}

}  // namespace harlix::net
