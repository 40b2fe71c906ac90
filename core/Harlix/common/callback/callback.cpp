/*
 * Wraps connections so that a supplied function hears of the first write or the first close. A
 * write reaches the inner connection before its callback runs, while a close runs its function
 * first and then closes the inner connection.
 */
#include "Harlix/common/callback/callback.h"

namespace harlix::common::callback {

Task<Result<size_t>> FirstWriteCallBackConn::Write(std::span<const std::byte> buf) {
  auto n = co_await inner_->Write(buf);
  // A failed first write counts too. The flag is set before the callback runs, so a write begun
  // from inside it is not reported again.
  if (!written_) {
    written_ = true;
    if (callback_) callback_(n ? Error() : n.error());
  }
  co_return n;
}

net::NetConnPtr NewFirstWriteCallBackConn(net::NetConnPtr c, std::function<void(Error)> callback) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(c), std::move(callback));
}

Error CloseCallbackConn::Close() {
  // Concurrent closers wait here until the function has finished, so none closes the inner
  // connection early. The function must not call Close on this same object, as call_once would
  // then wait on itself.
  std::call_once(close_once_, [this] {
    if (close_func_) close_func_();
  });
  return inner_->Close();
}

net::NetConnPtr NewCloseCallbackConn(net::NetConnPtr c, std::function<void()> close_func) {
  return std::make_shared<CloseCallbackConn>(std::move(c), std::move(close_func));
}

Error CloseCallbackPacketConn::Close() {
  std::call_once(close_once_, [this] {
    if (close_func_) close_func_();
  });
  return inner_->Close();
}

net::NetPacketConnPtr NewCloseCallbackPacketConn(net::NetPacketConnPtr c, std::function<void()> close_func) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(c), std::move(close_func));
}

}  // namespace harlix::common::callback
