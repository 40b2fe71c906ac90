#include "Harlix/common/net/relay.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "Harlix/common/net/copy.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/runtime.h"

namespace asio = boost::asio;

namespace harlix::net {
namespace {

// Ends the destination of a finished copy: half-close after a clean end,
// close after a failure.
void EndDirection(NetConn& dst, const Error& copy_err) {
  if (copy_err) {
    dst.Close();
  } else {
    CloseWriteOrClose(dst);
  }
}

// The end of the direction copied in the extra task, awaited by the relay's
// own task. A relay task already waiting goes on in the extra task's thread,
// so the end costs no hand-off between runtime threads.
class Join {
 public:
  void End() {
    std::move_only_function<void()> resume;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      resume.swap(resume_);
    }
    if (resume) resume();
  }

  static Task<void> Wait(std::shared_ptr<Join> self) {
    {
      std::lock_guard lk(self->mu_);
      if (self->ended_) co_return;
    }
    // A named initiation holding a raw pointer (the frame keeps `self`): GCC
    // 12 destroys a capturing lambda written inside a co_await expression twice.
    Join* raw = self.get();
    auto initiate = [raw](auto handler) {
      std::unique_lock lk(raw->mu_);
      if (raw->ended_) {
        lk.unlock();
        // Never complete inside the initiation.
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
        return;
      }
      raw->resume_ = [handler = std::move(handler)]() mutable {
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(ex, std::move(handler));
      };
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  bool ended_ = false;
  std::move_only_function<void()> resume_;
};

}  // namespace

Task<void> Relay(NetConnPtr left, NetConnPtr right) {
  auto join = std::make_shared<Join>();
  Spawn(
      [](NetConnPtr left, NetConnPtr right, std::shared_ptr<Join> join) -> Task<void> {
        Error err = co_await Copy(*left, *right);
        EndDirection(*left, err);
        join->End();
      }(left, right, join),
      "relay");
  Error err = co_await Copy(*right, *left);
  EndDirection(*right, err);
  co_await Join::Wait(join);
  left->Close();
  right->Close();
}

}  // namespace harlix::net
