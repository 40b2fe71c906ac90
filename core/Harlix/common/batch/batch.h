// Batch runs keyed functions, each in a task of its own, optionally at most
// n at once; it records every outcome by key and remembers the first failure,
// which also ends the batch's context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::common::batch {

template <class T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  using Func = std::function<Task<harlix::Result<T>>()>;
  using Option = std::function<void(Batch&)>;

  struct Result {
    T value{};
    harlix::Error err;
  };
  // The key and error of the first function that failed.
  struct FirstError {
    std::string key;
    harlix::Error err;
  };

  // A batch whose context derives from `parent`, with the options applied in order.
  static std::pair<std::shared_ptr<Batch>, ContextPtr> New(ContextPtr parent, std::vector<Option> opts = {}) {
    auto [ctx, cancel] = Context::WithCancel(std::move(parent));
    auto b = std::shared_ptr<Batch>(new Batch());
    for (auto& o : opts) o(*b);
    b->cancel_ = std::move(cancel);
    return {b, ctx};
  }

  // At most `n` functions run at once.
  static Option WithConcurrencyNum(int n) {
    return [n](Batch& b) {
      b.queue_ = std::make_shared<Chan<int>>(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) b.queue_->TrySend(0);
    };
  }

  // Starts `fn` under `key` in a task of `owner` (after a free slot, when
  // limited). When `owner` is stopped, `fn` never runs and its outcome is
  // "context canceled".
  void Go(TaskGroup& owner, std::string key, Func fn) {
    running_.Add();
    if (owner.Spawn(Run(this->shared_from_this(), key, std::move(fn)), "batch")) return;
    Record(key, Result{T{}, errors::Canceled()});
    running_.Done();
  }

  // Waits until every started function has ended; the first failure, if any.
  Task<std::optional<FirstError>> Wait() {
    co_await running_.Wait();
    std::lock_guard lk(mux_);
    co_return err_;
  }

  // The outcomes recorded so far, by key.
  std::unordered_map<std::string, Result> Results() const {
    std::lock_guard lk(mux_);
    return result_;
  }

 private:
  Batch() = default;

  static Task<void> Run(std::shared_ptr<Batch> self, std::string key, Func fn) {
    if (self->queue_) co_await self->queue_->Recv();
    auto r = co_await fn();
    Result out;
    if (r) {
      out.value = std::move(*r);
    } else {
      out.err = r.error();
    }
    self->Record(key, std::move(out));
    if (self->queue_) self->queue_->TrySend(0);
    self->running_.Done();
  }

  // Keeps the outcome under `key`; the first failure also ends the context.
  void Record(const std::string& key, Result out) {
    bool first_failure = false;
    {
      std::lock_guard lk(mux_);
      if (out.err && !err_) {
        err_ = FirstError{key, out.err};
        first_failure = true;
      }
      result_[key] = std::move(out);
    }
    if (first_failure) cancel_();
  }

  mutable std::mutex mux_;
  std::unordered_map<std::string, Result> result_;
  std::shared_ptr<Chan<int>> queue_;
  WaitGroup running_;
  std::optional<FirstError> err_;
  CancelFunc cancel_;
};

}  // namespace harlix::common::batch
