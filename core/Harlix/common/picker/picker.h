// Picker runs several functions at once under a shared context with a time
// limit and keeps the first successful value and the first error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::common::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  using Func = std::function<Task<harlix::Result<T>>()>;

  // A picker whose context ends `timeout` from now, at the first success or at Close.
  static std::pair<std::shared_ptr<Picker>, ContextPtr> WithTimeout(ContextPtr parent, Duration timeout) {
    auto [ctx, cancel] = Context::WithTimeout(std::move(parent), timeout);
    auto p = std::shared_ptr<Picker>(new Picker());
    p->cancel_ = std::move(cancel);
    return {p, ctx};
  }

  // Starts `fn` in a task of `owner`; a success counts by the absent error
  // alone. When `owner` is stopped, `fn` never runs and counts as cancelled.
  void Go(TaskGroup& owner, Func fn) {
    running_.Add();
    if (owner.Spawn(Run(this->shared_from_this(), std::move(fn)), "picker")) return;
    {
      std::lock_guard lk(mu_);
      if (!err_) err_ = errors::Canceled();
    }
    running_.Done();
  }

  // Waits for every started function, ends the context, and returns the
  // first successful value (T{} when none succeeded).
  Task<T> Wait() {
    co_await running_.Wait();
    std::lock_guard lk(mu_);
    CancelLocked();
    co_return result_;
  }

  // The first error, nil when none failed.
  harlix::Error Error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Ends the context; always nil.
  harlix::Error Close() {
    std::lock_guard lk(mu_);
    CancelLocked();
    return {};
  }

 private:
  Picker() = default;

  void CancelLocked() {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }

  static Task<void> Run(std::shared_ptr<Picker> self, Func fn) {
    auto r = co_await fn();
    {
      std::lock_guard lk(self->mu_);
      if (!r) {
        if (!self->err_) self->err_ = r.error();
      } else if (!self->won_) {
        self->won_ = true;
        self->result_ = std::move(*r);
        self->CancelLocked();
      }
    }
    self->running_.Done();
  }

  mutable std::mutex mu_;
  CancelFunc cancel_;
  WaitGroup running_;
  bool won_ = false;
  T result_{};
  harlix::Error err_;
};

}  // namespace harlix::common::picker
