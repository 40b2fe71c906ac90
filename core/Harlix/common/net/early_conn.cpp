/*
 * Holds reads back until a one-time check of the server's answer has passed. The first caller runs
 * the check and stores its error; the others wait on an event and then read that error. A second
 * wrapper only keeps a shared object alive.
 */
#include "Harlix/common/net/early_conn.h"

namespace harlix::net {

Task<Error> EarlyConn::Response() {
  bool run = false;
  {
    std::lock_guard lk(mu_);
    if (!started_) started_ = run = true;
  }
  if (run) {
    Error e = co_await res_func_();
    {
      std::lock_guard lk(mu_);
      res_err_ = e;
      finished_ = true;
    }
    // Set after the result is stored and mu_ released, so a woken caller finds res_err_ final.
    done_.Set();
    co_return e;
  }
  co_await done_.Wait();
  std::lock_guard lk(mu_);
  co_return res_err_;
}

bool EarlyConn::Success() const {
  std::lock_guard lk(mu_);
  // finished_ is needed because res_err_ is also empty while the check is still running.
  return finished_ && !res_err_;
}

Task<Result<size_t>> EarlyConn::Read(std::span<std::byte> buf) {
  if (Error e = co_await Response()) co_return Fail(e);
  co_return co_await inner_->Read(buf);
}

std::shared_ptr<EarlyConn> NewEarlyConn(NetConnPtr inner, EarlyConn::ResponseFunc res) {
  return std::make_shared<EarlyConn>(std::move(inner), std::move(res));
}

namespace {
class RefConn final : public PassThroughConn {
 public:
  RefConn(NetConnPtr inner, std::shared_ptr<const void> ref)
      : PassThroughConn(std::move(inner)), ref_(std::move(ref)) {}

 private:
  std::shared_ptr<const void> ref_;
};
}  // namespace

NetConnPtr NewRefConn(NetConnPtr inner, std::shared_ptr<const void> ref) {
  return std::make_shared<RefConn>(std::move(inner), std::move(ref));
}

}  // namespace harlix::net
