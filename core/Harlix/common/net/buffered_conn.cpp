/*
 * Puts bytes already held in memory in front of a connection's own stream. BufferedConn reads
 * through its reader until ReadCached finds that empty and drops it, after which reads go straight
 * to the inner connection. CachedConn serves a fixed vector first.
 */
#include "Harlix/common/net/buffered_conn.h"

#include <algorithm>
#include <cstring>

namespace harlix::net {

Task<Result<size_t>> BufferedConn::Read(std::span<std::byte> buf) {
  if (!r_) return inner_->Read(buf);
  return r_->Read(buf);
}

Task<Result<std::byte>> BufferedConn::ReadByte() {
  if (r_) co_return co_await r_->ReadByte();
  std::byte b{};
  if (Error e = co_await ReadFull(*inner_, std::span(&b, 1))) co_return Fail(e);
  co_return b;
}

Error BufferedConn::UnreadByte() { return r_ ? r_->UnreadByte() : BufferedReader::ErrInvalidUnreadByte(); }

Task<Result<std::span<const std::byte>>> BufferedConn::Peek(size_t n) {
  // Set before the reader is checked, so even a failed peek marks the connection.
  peeked_ = true;
  if (!r_) co_return Fail(errors::Unsupported());
  co_return co_await r_->Peek(n);
}

Task<Result<size_t>> BufferedConn::Discard(size_t n) {
  if (!r_) co_return Fail(errors::Unsupported());
  co_return co_await r_->Discard(n);
}

std::span<const std::byte> BufferedConn::ReadCached() {
  // The reader can't be dropped together with its last bytes, because the returned span points
  // into its buffer. A further call, finding nothing, drops it.
  if (r_ && r_->Buffered() > 0) return r_->TakeBuffered();
  r_.reset();
  return {};
}

std::shared_ptr<BufferedConn> NewBufferedConn(NetConnPtr c) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  auto reader = std::make_shared<BufferedReader>(c);
  return std::make_shared<BufferedConn>(std::move(c), std::move(reader), false);
}

NetConnPtr WarpConnWithBioReader(NetConnPtr c, std::shared_ptr<BufferedReader> reader) {
  if (!reader || reader->Buffered() == 0) return c;
  // Its bytes already come first through this wrapper, so a second one would add nothing.
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c); b && b->Reader() == reader) return c;
  return std::make_shared<BufferedConn>(std::move(c), std::move(reader), true);
}

Task<Result<size_t>> CachedConn::Read(std::span<std::byte> buf) {
  if (off_ == data_.size()) return inner_->Read(buf);
  size_t n = std::min(buf.size(), data_.size() - off_);
  std::memcpy(buf.data(), data_.data() + off_, n);
  off_ += n;
  // The copy is done when Read is called, not when it is awaited. The count is a parameter so that
  // the coroutine frame owns it.
  return [](size_t n) -> Task<Result<size_t>> { co_return n; }(n);
}

std::span<const std::byte> CachedConn::ReadCached() {
  std::span<const std::byte> out(data_.data() + off_, data_.size() - off_);
  off_ = data_.size();
  return out;
}

NetConnPtr NewCachedConn(NetConnPtr c, std::vector<std::byte> data) {
  return std::make_shared<CachedConn>(std::move(c), std::move(data));
}

}  // namespace harlix::net
