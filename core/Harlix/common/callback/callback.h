// Decorators that report events of a connection: the result of its first
// write, and its first Close.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "Harlix/common/net/decorator.h"

namespace harlix::common::callback {

// Calls `callback` once, with the error of the first write (nil on success),
// when that write returns. Copiers may write beneath it only afterwards.
class FirstWriteCallBackConn final : public net::PassThroughConn {
 public:
  FirstWriteCallBackConn(net::NetConnPtr inner, std::function<void(Error)> callback)
      : PassThroughConn(std::move(inner)), callback_(std::move(callback)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  bool WriterReplaceable() const override { return written_; }

 private:
  std::function<void(Error)> callback_;
  bool written_ = false;  // one writer at a time
};

net::NetConnPtr NewFirstWriteCallBackConn(net::NetConnPtr c, std::function<void(Error)> callback);

// Runs `close_func` at the first Close, before closing the inner connection;
// every Close reaches the inner connection.
class CloseCallbackConn final : public net::PassThroughConn {
 public:
  CloseCallbackConn(net::NetConnPtr inner, std::function<void()> close_func)
      : PassThroughConn(std::move(inner)), close_func_(std::move(close_func)) {}
  Error Close() override;

 private:
  std::function<void()> close_func_;
  std::once_flag close_once_;
};

net::NetConnPtr NewCloseCallbackConn(net::NetConnPtr c, std::function<void()> close_func);

// The same for a datagram connection.
class CloseCallbackPacketConn final : public net::PassThroughPacketConn {
 public:
  CloseCallbackPacketConn(net::NetPacketConnPtr inner, std::function<void()> close_func)
      : net::PassThroughPacketConn(std::move(inner)), close_func_(std::move(close_func)) {}
  Error Close() override;

 private:
  std::function<void()> close_func_;
  std::once_flag close_once_;
};

net::NetPacketConnPtr NewCloseCallbackPacketConn(net::NetPacketConnPtr c, std::function<void()> close_func);

}  // namespace harlix::common::callback
