// A buffered reader over a stream connection: reads ahead into a fixed
// buffer and lets its owner peek, read byte by byte and push one byte back.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/common/net/conn.h"

namespace harlix::net {

class BufferedReader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // The buffer is taken at the first read through it: a connection whose
  // bytes all pass beneath (the relay reads the socket itself) never needs one.
  BufferedReader(NetConnPtr src, size_t size = kDefaultSize) : src_(std::move(src)), size_(size) {}

  // Buffered bytes first; with none buffered a read at least as large as the
  // buffer goes straight to the connection, a smaller one refills first.
  Task<Result<size_t>> Read(std::span<std::byte> p);
  Task<Result<std::byte>> ReadByte();
  // Pushes back the byte of the last ReadByte; "bufio: invalid use of
  // UnreadByte" after anything else.
  Error UnreadByte();
  // The next n bytes without consuming them, waiting until they are
  // buffered. More than the buffer holds gives what is buffered and
  // "bufio: buffer full"; a read error gives what is buffered and that error.
  Task<Result<std::span<const std::byte>>> Peek(size_t n);
  // Skips n bytes; the count skipped, or an error with fewer.
  Task<Result<size_t>> Discard(size_t n);
  size_t Buffered() const { return w_ - r_; }
  size_t Size() const { return size_; }

  // Places `data` after the unread bytes (moving those to the front when
  // the tail is too short); false, changing nothing, when it does not fit.
  bool AppendData(std::span<const std::byte> data);
  // Consumes and returns every unread byte as a view into the buffer, valid
  // until the next read.
  std::span<const std::byte> TakeBuffered();

  static const Error& ErrBufferFull();
  static const Error& ErrInvalidUnreadByte();

 private:
  // One read from the source into the free tail; false after an error, kept
  // in err_ until the buffered bytes are gone.
  Task<bool> Fill();
  Error TakeErr();
  // The buffer, taken now if not yet.
  std::byte* Buf();
  // The bytes buffered and not read yet.
  std::span<const std::byte> Unread() const;

  NetConnPtr src_;
  size_t size_;
  std::unique_ptr<std::byte[]> buf_;
  size_t r_ = 0, w_ = 0;
  int last_byte_ = -1;
  Error err_;
};

}  // namespace harlix::net
