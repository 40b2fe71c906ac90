/*
 * Wraps connections so that a callback runs on the first write result or the first close, while
 * the operations themselves go to the inner connection. Both write paths meet in Written, and both
 * Close methods share CloseOnce.
 */
#include "Harlix/component/callback/callback.h"

#include "Harlix/common/pool/buffer.h"

namespace harlix::component::callback {

void FirstWriteCallBackConn::Written(const Error& err) {
  if (written_) return;
  // Set before the callback runs, so a write started from inside it cannot report a second time.
  written_ = true;
  if (callback_) callback_(err);
}

Task<Result<size_t>> FirstWriteCallBackConn::Write(std::span<const std::byte> buf) {
  auto n = co_await inner_->Write(buf);
  Written(n ? Error() : n.error());
  co_return n;
}

Task<Error> FirstWriteCallBackConn::WriteBuffer(common::pool::Buffer buf) {
  Error err = co_await inner_->WriteBuffer(std::move(buf));
  Written(err);
  co_return err;
}

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr c, std::function<void(Error)> callback) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(c), std::move(callback));
}

// Runs `f` once per guard, then closes through `close`.
template <class F>
Error CloseOnce(std::once_flag& once, const std::function<void()>& f, F close) {
  // A concurrent closer waits here until `f` has returned, so no inner close starts before that.
  // `f` must not close the same connection, as re-entering call_once on one flag deadlocks.
  std::call_once(once, [&] {
    if (f) f();
  });
  return close();
}

Error CloseCallbackConn::Close() {
  return CloseOnce(close_once_, close_func_, [this] { return inner_->Close(); });
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> close_func) {
  return std::make_shared<CloseCallbackConn>(std::move(c), std::move(close_func));
}

Error CloseCallbackPacketConn::Close() {
  return CloseOnce(close_once_, close_func_, [this] { return pc_->Close(); });
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr c, std::function<void()> close_func) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(c), std::move(close_func));
}

}  // namespace harlix::component::callback
