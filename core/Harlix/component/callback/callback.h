// Decorators of outbound connections that report events: the result of the
// first write, and the first Close.
#pragma once

#include <functional>
#include <mutex>

#include "Harlix/constant/conn_decorator.h"

namespace harlix::component::callback {

// Calls `callback` once, with the error of the first write (nil on success),
// when that write returns. Copiers may write beneath it only afterwards.
class FirstWriteCallBackConn final : public constant::PassThroughOutboundConn {
 public:
  FirstWriteCallBackConn(constant::ConnPtr inner, std::function<void(Error)> callback)
      : PassThroughOutboundConn(std::move(inner)), callback_(std::move(callback)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Task<Error> WriteBuffer(common::pool::Buffer buf) override;
  bool WriterReplaceable() const override { return written_; }

 private:
  void Written(const Error& err);

  std::function<void(Error)> callback_;
  bool written_ = false;  // one writer at a time
};

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr c, std::function<void(Error)> callback);

// Runs `close_func` at the first Close, before closing the inner connection;
// every Close reaches the inner connection.
class CloseCallbackConn final : public constant::PassThroughOutboundConn {
 public:
  CloseCallbackConn(constant::ConnPtr inner, std::function<void()> close_func)
      : PassThroughOutboundConn(std::move(inner)), close_func_(std::move(close_func)) {}
  Error Close() override;

 private:
  std::function<void()> close_func_;
  std::once_flag close_once_;
};

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> close_func);

// The same for a packet connection.
class CloseCallbackPacketConn final : public constant::PassThroughOutboundPacketConn {
 public:
  CloseCallbackPacketConn(constant::PacketConnPtr inner, std::function<void()> close_func)
      : PassThroughOutboundPacketConn(std::move(inner)), close_func_(std::move(close_func)) {}
  Error Close() override;

 private:
  std::function<void()> close_func_;
  std::once_flag close_once_;
};

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr c, std::function<void()> close_func);

}  // namespace harlix::component::callback
