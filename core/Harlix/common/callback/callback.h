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
class CloseCallbackPacketConn final : public net::NetPacketConn, public net::PacketConnDecorator {
 public:
  CloseCallbackPacketConn(net::NetPacketConnPtr inner, std::function<void()> close_func)
      : inner_(std::move(inner)), close_func_(std::move(close_func)) {}

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    return inner_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    return inner_->WriteTo(buf, addr);
  }
  Error Close() override;
  net::SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  const net::NetPacketConnPtr& Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::NetPacketConnPtr inner_;
  std::function<void()> close_func_;
  std::once_flag close_once_;
};

net::NetPacketConnPtr NewCloseCallbackPacketConn(net::NetPacketConnPtr c, std::function<void()> close_func);

}  // namespace harlix::common::callback
