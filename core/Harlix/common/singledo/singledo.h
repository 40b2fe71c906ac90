// Single runs one function at a time and reuses its finished result for a
// fixed window: callers inside the window get the stored result, callers
// during a run wait for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/singleflight/panic_error.h"

namespace harlix::common::singledo {

template <class T>
class Single {
 public:
  using Func = std::function<Task<harlix::Result<T>>()>;

  struct Outcome {
    T val{};
    Error err;
    bool shared = false;
  };

  explicit Single(Duration wait) : wait_(wait) {}

  // The stored result while younger than the window (shared), the running
  // call's result (shared), or a new run of `fn` (not shared). An exception
  // inside `fn` becomes the run's error, so no caller is left waiting.
  Task<Outcome> Do(Func fn) {
    std::shared_ptr<Call> c;
    {
      std::unique_lock lk(mu_);
      if (result_ && RuntimeNow() - result_->time < wait_) co_return Outcome{result_->val, result_->err, true};
      result_.reset();
      if (call_) {
        c = call_;
        lk.unlock();
        co_await c->done.Wait();
        co_return Outcome{c->val, c->err, true};
      }
      c = call_ = std::make_shared<Call>();
    }
    auto r = co_await singleflight::RunCatching<T>(fn);
    if (r) {
      c->val = std::move(*r);
    } else {
      c->err = r.error();
    }
    c->done.Set();
    {
      std::lock_guard lk(mu_);
      if (call_ == c) {
        call_.reset();
        result_ = Stored{c->val, c->err, RuntimeNow()};
      }
    }
    co_return Outcome{c->val, c->err, false};
  }

  // Forgets the running call and the stored result; the next Do runs anew.
  void Reset() {
    std::lock_guard lk(mu_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    Event done;
    T val{};
    Error err;
  };
  struct Stored {
    T val;
    Error err;
    TimePoint time;
  };

  std::mutex mu_;
  const Duration wait_;
  std::shared_ptr<Call> call_;
  std::optional<Stored> result_;
};

}  // namespace harlix::common::singledo
