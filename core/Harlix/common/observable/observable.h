// An event fan-out: every event is put into the queue of every subscriber.
// Events come either from a source queue, read by one task for the life of
// the source, or straight from Publish. A subscriber's queue holds at most
// 200 events; when it is full the event is dropped for that subscriber, so a
// subscriber that stopped reading never holds up the others or the publisher.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::common::observable {

inline constexpr size_t kSubscriberCapacity = 200;

// The receiving end of one subscriber's queue. Read it until it is closed.
template <class T>
using Subscription = std::shared_ptr<Chan<T>>;

// The error of Subscribe once the source has ended.
const Error& ErrObservableClosed();

template <class T>
class Observable : public std::enable_shared_from_this<Observable<T>> {
 public:
  // A fan-out fed by Publish only; it never ends.
  static std::shared_ptr<Observable> New() { return std::shared_ptr<Observable>(new Observable()); }

  // A fan-out over `source`: one task of `owner` delivers what it receives
  // and, when the source is closed and drained or `owner` is stopped, closes
  // every subscriber's queue.
  static std::shared_ptr<Observable> New(TaskGroup& owner, std::shared_ptr<Chan<T>> source) {
    auto o = New();
    if (!owner.Spawn(Process(o, std::move(source), owner.Ctx()), "observable")) o->End();
    return o;
  }

  // A new subscriber queue, or "observable is closed" once the source ended.
  Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(mu_);
    if (done_) return Fail(ErrObservableClosed());
    auto sub = std::make_shared<Chan<T>>(kSubscriberCapacity);
    listeners_.emplace(sub.get(), sub);
    return sub;
  }

  // Removes `sub` and closes its queue; an unknown subscription is ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(sub.get());
    if (it == listeners_.end()) return;
    it->second->Close();
    listeners_.erase(it);
  }

  // Puts `v` into every subscriber's queue now, dropping it for full queues.
  // Callable from any thread, in or out of a task.
  void Publish(const T& v) {
    std::lock_guard lk(mu_);
    for (auto& [key, sub] : listeners_) sub->TrySend(v);
  }

  // Set once the source has ended.
  Event& Stopped() { return stopped_; }

 private:
  Observable() = default;

  static Task<void> Process(std::shared_ptr<Observable> self, std::shared_ptr<Chan<T>> source, ContextPtr ctx) {
    for (;;) {
      auto v = co_await source->Recv(kNoDeadline, ctx.get());
      if (!v) break;
      self->Publish(*v);
    }
    self->End();
  }

  // Closes every subscriber's queue; later subscriptions are refused.
  void End() {
    std::lock_guard lk(mu_);
    done_ = true;
    for (auto& [key, sub] : listeners_) sub->Close();
    listeners_.clear();
    stopped_.Set();
  }

  std::mutex mu_;
  std::map<const Chan<T>*, Subscription<T>> listeners_;
  bool done_ = false;
  Event stopped_;
};

}  // namespace harlix::common::observable
