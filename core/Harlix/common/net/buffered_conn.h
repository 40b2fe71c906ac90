// Stream decorators that hold bytes of their own: BufferedConn, which lets
// the tunnel peek at a connection's first bytes, and CachedConn, which
// returns given bytes before the connection's own.
#pragma once

#include <memory>
#include <vector>

#include "Harlix/common/net/bufio.h"
#include "Harlix/common/net/decorator.h"

namespace harlix::net {

class BufferedConn final : public PassThroughConn {
 public:
  BufferedConn(NetConnPtr inner, std::shared_ptr<BufferedReader> reader, bool peeked)
      : PassThroughConn(std::move(inner)), r_(std::move(reader)), peeked_(peeked) {}

  // The buffered reader's operations; once the reader was dropped (see
  // ReadCached) reads go to the inner connection and the rest fail.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::byte>> ReadByte();
  Error UnreadByte();
  // Marks the connection peeked, then waits for n buffered bytes.
  Task<Result<std::span<const std::byte>>> Peek(size_t n);
  Task<Result<size_t>> Discard(size_t n);
  size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  // The buffered reader; null once dropped.
  const std::shared_ptr<BufferedReader>& Reader() const { return r_; }

  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  // Queues `data` behind the unread bytes; false when it does not fit.
  bool AppendData(std::span<const std::byte> data) { return r_ && r_->AppendData(data); }

  // The unread bytes, consumed; with none, drops the reader for good and
  // returns nothing.
  std::span<const std::byte> ReadCached() override;
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }

 private:
  std::shared_ptr<BufferedReader> r_;
  bool peeked_;
};

// `c` itself when it is a BufferedConn, else a new one with a 4,096-byte reader.
std::shared_ptr<BufferedConn> NewBufferedConn(NetConnPtr c);

// Puts a reader that an earlier stage used on `c` in front of it, so the
// bytes it holds are read first. `c` unchanged when the reader is absent or
// empty, or when `c` is a BufferedConn over this very reader.
NetConnPtr WarpConnWithBioReader(NetConnPtr c, std::shared_ptr<BufferedReader> reader);

class CachedConn final : public PassThroughConn {
 public:
  CachedConn(NetConnPtr inner, std::vector<std::byte> data)
      : PassThroughConn(std::move(inner)), data_(std::move(data)) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  std::span<const std::byte> ReadCached() override;
  bool ReaderReplaceable() const override { return off_ == data_.size(); }

 private:
  std::vector<std::byte> data_;
  size_t off_ = 0;
};

NetConnPtr NewCachedConn(NetConnPtr c, std::vector<std::byte> data);

}  // namespace harlix::net
