/*
 * Lets coroutines wait for events, conditions, locks and counters without blocking their worker
 * thread. Everything rests on Waiter, a one-shot object that a wake-up, a timeout or a
 * cancellation may try to complete, where the first one wins. The other types queue waiters under
 * a short-lived mutex, take them out under it and wake them after releasing it. A woken task
 * resumes through its own executor, whichever thread did the waking. WaitGroup can also block
 * plain threads through a condition variable.
 */
#include "Harlix/common/runtime/sync.h"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/timer.h"

namespace asio = boost::asio;

namespace harlix {

// Held by shared pointer because the timer and cancellation callbacks keep it too and may run
// after the wait has ended. mu guards the other fields; done never goes back to false, and handler
// is empty until a task has suspended.
struct Waiter::State {
  std::mutex mu;
  bool done = false;
  WakeReason reason = WakeReason::kWoken;
  asio::any_io_executor executor;
  std::move_only_function<void(WakeReason)> handler;
};

namespace {
// Returns true only for the call that settles the state. If a wake-up and a timeout race, the
// first fixes the reason and the second gets false and changes nothing. The handler is moved out
// under the lock and run after it is released, so the resumed task can lock the state again.
bool Complete(const std::shared_ptr<Waiter::State>& st, WakeReason reason, bool resume_inline = false) {
  std::move_only_function<void(WakeReason)> h;
  asio::any_io_executor ex;
  {
    std::lock_guard lk(st->mu);
    if (st->done) return false;
    st->done = true;
    st->reason = reason;
    h.swap(st->handler);
    ex = st->executor;
  }
  // Completed before the task suspended: Wait finds done set and resumes by itself with the stored
  // reason.
  if (!h) return true;
  auto resume = [h = std::move(h), reason]() mutable { h(reason); };
  if (resume_inline) {
    // Runs here when this thread is the task's worker; posted otherwise.
    asio::dispatch(ex, std::move(resume));
  } else {
    asio::post(ex, std::move(resume));
  }
  return true;
}
}  // namespace

Waiter::Waiter() : state_(std::make_shared<State>()) {}

std::shared_ptr<Waiter> Waiter::Make() { return std::shared_ptr<Waiter>(new Waiter()); }

bool Waiter::Wake(WakeReason reason, bool resume_inline) { return Complete(state_, reason, resume_inline); }

bool Waiter::done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

// For one task at a time, since the state has room for a single handler. The timer and the context
// callback are armed before the handler is stored, so either may complete the state first; the
// initiation rechecks done for that reason.
Task<WakeReason> Waiter::Wait(TimePoint deadline, const Context* ctx) {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    if (st->done) co_return st->reason;
  }
  if (deadline != kNoDeadline && deadline <= RuntimeNow()) {
    // A Wake may have come in since the check above. Complete then changes nothing, and the reason
    // read back is kWoken rather than kTimeout.
    Complete(st, WakeReason::kTimeout);
    std::lock_guard lk(st->mu);
    co_return st->reason;
  }
  auto ex = co_await asio::this_coro::executor;
  std::optional<runtime_detail::Timer> timer;
  if (deadline != kNoDeadline) {
    timer.emplace(ex, deadline);
    timer->async_wait([st](const boost::system::error_code& ec) {
      // Cancelling the timer also calls this handler, with an error code, which must not count as
      // a timeout.
      if (!ec) Complete(st, WakeReason::kTimeout);
    });
  }
  Context::AfterFuncHandle reg;
  if (ctx) reg = ctx->AfterFunc([st] { Complete(st, WakeReason::kCanceled); });
  // The initiation is a named local holding raw pointers (the frame keeps
  // `st` and `ex` alive): GCC 12 destroys a capturing lambda written inside a
  // co_await expression twice.
  State* raw = st.get();
  asio::any_io_executor* pex = &ex;
  auto initiate = [raw, pex](auto handler) {
    // The check and the storing of the handler share one lock, so a completion either is seen here
    // or finds the handler; none can fall between.
    std::unique_lock lk(raw->mu);
    if (raw->done) {
      WakeReason reason = raw->reason;
      lk.unlock();
      asio::post(*pex, [handler = std::move(handler), reason]() mutable { std::move(handler)(reason); });
      return;
    }
    raw->executor = *pex;
    raw->handler = [handler = std::move(handler)](WakeReason why) mutable { std::move(handler)(why); };
  };
  WakeReason r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(WakeReason)>(std::move(initiate),
                                                                                                asio::use_awaitable);
  // Disarms whichever source did not end the wait. A callback already under way finds done set and
  // has no effect.
  if (timer) timer->cancel();
  reg.Stop();
  co_return r;
}

void Event::Set() {
  std::vector<std::shared_ptr<Waiter>> ws;
  {
    std::lock_guard lk(mu_);
    if (set_) return;
    set_ = true;
    ws.swap(waiters_);
  }
  // Woken outside mu_, because with inline_ set a task may resume right here and use this event
  // again.
  for (auto& w : ws) w->Wake(WakeReason::kWoken, inline_);
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

Task<bool> Event::Wait(TimePoint deadline, const Context* ctx) {
  auto w = Waiter::Make();
  {
    std::lock_guard lk(mu_);
    if (set_) co_return true;
    // Queued under the same lock as the check, so Set cannot slip between them. A Set before the
    // wait below begins leaves the waiter done, and that wait returns at once.
    waiters_.push_back(w);
  }
  WakeReason r = co_await w->Wait(deadline, ctx);
  if (r != WakeReason::kWoken) {
    std::lock_guard lk(mu_);
    // Set may have taken the waiter out already, in which case nothing is erased. The result stays
    // false, as the timeout or cancellation came first.
    std::erase(waiters_, w);
  }
  co_return r == WakeReason::kWoken;
}

// The caller holds lk on entry and holds it again on return, whatever the reason. The waiter is
// queued before lk is released, so a notification that follows a state change made under lk cannot
// be missed.
Task<WakeReason> CondVar::Wait(std::unique_lock<std::mutex>& lk, TimePoint deadline, const Context* ctx) {
  auto w = Waiter::Make();
  {
    std::lock_guard g(mu_);
    waiters_.push_back(w);
  }
  lk.unlock();
  WakeReason r = co_await w->Wait(deadline, ctx);
  if (r != WakeReason::kWoken) {
    std::lock_guard g(mu_);
    waiters_.remove(w);
  }
  lk.lock();
  co_return r;
}

void CondVar::NotifyOne() {
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard g(mu_);
      if (waiters_.empty()) return;
      w = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // A waiter that already timed out or was cancelled may still be queued, and its Wake returns
    // false. The loop then tries the next one, so the notification is not spent on a task that no
    // longer waits for it.
    if (w->Wake()) return;
  }
}

void CondVar::NotifyAll() {
  std::list<std::shared_ptr<Waiter>> ws;
  {
    std::lock_guard g(mu_);
    // Only waiters queued by now are woken; a task that starts waiting later needs another
    // notification.
    ws.swap(waiters_);
  }
  for (auto& w : ws) w->Wake();
}

Task<AsyncMutex::Guard> AsyncMutex::Lock() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
    w = Waiter::Make();
    waiters_.push_back(w);
  }
  // Unlock hands the lock straight to the first waiter: held_ stays true.
  co_await w->Wait();
  co_return Guard(this);
}

// Also fails while the lock is passing from Unlock to a queued task, because held_ stays true
// throughout.
std::optional<AsyncMutex::Guard> AsyncMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

void AsyncMutex::Unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The result can be ignored: Lock waits with no deadline or context, so a queued waiter has not
  // been completed by anything else.
  next->Wake();
}

void WaitGroup::Add(int n) { count_.fetch_add(n); }

void WaitGroup::Done() {
  // The count drops before the flag is read and a waiter raises the flag
  // before it reads the count (both in the single total order), so either
  // this sees the waiter or the waiter sees the count at zero.
  if (count_.fetch_sub(1) - 1 > 0) return;
  if (watched_.load()) WakeAtZero();
}

void WaitGroup::WakeAtZero() {
  std::vector<std::shared_ptr<Waiter>> ws;
  {
    // Holding mu_ keeps the notification from falling between a blocked thread's check of the
    // count and its going to sleep.
    std::lock_guard lk(mu_);
    if (count_.load() > 0) return;  // counted up again meanwhile: a later step to zero wakes
    ws.swap(waiters_);
    zero_.notify_all();
  }
  for (auto& w : ws) w->Wake();
}

int WaitGroup::Count() const { return count_.load(); }

Task<void> WaitGroup::Wait() {
  auto w = Waiter::Make();
  {
    std::lock_guard lk(mu_);
    watched_.store(true);
    if (count_.load() <= 0) co_return;
    waiters_.push_back(w);
  }
  // The count is not checked again after the wake-up, so a later Add may have raised it by the
  // time the task runs.
  co_await w->Wait();
}

// Blocks the whole thread: on a worker it would also stop the tasks queued there, including those
// expected to call Done.
void WaitGroup::WaitBlocking() {
  std::unique_lock lk(mu_);
  watched_.store(true);
  zero_.wait(lk, [this] { return count_.load() <= 0; });
}

bool WaitGroup::WaitBlockingFor(std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(mu_);
  watched_.store(true);
  // False when the limit passes with the count still above zero; the group is left as it was and
  // can be waited for again.
  return zero_.wait_for(lk, limit, [this] { return count_.load() <= 0; });
}

}  // namespace harlix
