// Cancellation, deadline and request-scoped values, passed explicitly to
// operations that may wait. Contexts form a tree: cancelling a parent cancels
// every context made from it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/task.h"

namespace harlix {

class Context;
using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

class Context {
 public:
  struct CancelState;

  // The root context: never done, no deadline, no values.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
  // Done at `deadline` (or earlier if the parent's deadline is earlier).
  static std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, TimePoint deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Duration timeout);
  // A context that carries `value` under `key` (compared by address).
  static ContextPtr WithValue(ContextPtr parent, const void* key, std::shared_ptr<const void> value);
  // The parent's values and deadline but never cancelled by it.
  static ContextPtr WithoutCancel(ContextPtr parent);

  bool Done() const;
  // Nil while not done; then errors::Canceled() or errors::DeadlineExceeded().
  Error Err() const;
  // kNoDeadline when there is none.
  TimePoint Deadline() const;
  std::shared_ptr<const void> Value(const void* key) const;
  template <class T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

  // A registration made by AfterFunc; Stop() removes it (false when the
  // function already ran or was stopped).
  class AfterFuncHandle {
   public:
    AfterFuncHandle() = default;
    bool Stop();

   private:
    friend class Context;
    std::weak_ptr<CancelState> state_;
    std::uint64_t id_ = 0;
  };
  // Runs `f` once when the context becomes done (at once, on this thread, when
  // it already is). `f` must not block.
  AfterFuncHandle AfterFunc(std::function<void()> f) const;

  // Waits until the context is done.
  Task<void> Wait() const;

  Context(std::shared_ptr<const Context> parent, std::shared_ptr<CancelState> state, const void* key,
          std::shared_ptr<const void> value);

 private:
  static std::shared_ptr<CancelState> NewChildState(const ContextPtr& parent, TimePoint deadline);
  std::shared_ptr<const Context> parent_;
  std::shared_ptr<CancelState> state_;  // null: never done
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
};

}  // namespace harlix
