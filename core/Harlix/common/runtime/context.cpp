#include "Harlix/common/runtime/context.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/timer.h"

namespace asio = boost::asio;

namespace harlix {

namespace {

// The deadlines of all contexts made on one worker under one timer of that
// worker. A timer per context would wake the worker when the context is
// dropped before its deadline (the usual case), only to report the timer
// cancelled. An entry holds the context's state weakly and cancels it when
// due (no callback object to allocate per context).
class Deadlines {
 public:
  using Key = std::pair<TimePoint, std::uint64_t>;
  using Fire = std::weak_ptr<Context::CancelState>;

  // The calling worker's set (the next worker's outside the workers).
  static Deadlines& Get() {
    // Never destroyed: contexts may end on any thread until the process does.
    static std::vector<Deadlines*>* all = [] {
      auto* v = new std::vector<Deadlines*>();
      Runtime& rt = Runtime::Default();
      for (int i = 0; i < rt.workers(); ++i) v->push_back(new Deadlines(rt.worker(i)));
      return v;
    }();
    int w = Runtime::CurrentWorker();
    if (w < 0) w = Runtime::Default().NextWorker();
    return *(*all)[static_cast<size_t>(w)];
  }

  // Cancels `fire`'s state at `t` unless removed first; the key removes it.
  Key Add(TimePoint t, Fire fire) {
    std::lock_guard lk(mu_);
    Key key{t, next_id_++};
    entries_.emplace(key, std::move(fire));
    if (t < armed_at_) ArmLocked(t);
    return key;
  }

  void Remove(const Key& key) {
    Fire gone;  // destroyed outside the lock
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }

 private:
  explicit Deadlines(asio::io_context& io) : timer_(io) {}

  // Waits for `t`; a wait armed before is cancelled and its handler returns.
  void ArmLocked(TimePoint t) {
    armed_at_ = t;
    timer_.expires_at(t);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Expired();
    });
  }

  void Expired();

  std::mutex mu_;
  std::map<Key, Fire> entries_;
  std::uint64_t next_id_ = 1;
  TimePoint armed_at_ = TimePoint::max();
  runtime_detail::Timer timer_;
};

}  // namespace

struct Context::CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::atomic<bool> done{false};
  Error err;
  TimePoint deadline = kNoDeadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // Set once, before the state is shared; the entry goes with the state.
  std::optional<Deadlines::Key> timer;
  Deadlines* timers = nullptr;  // the set holding `timer`
  AfterFuncHandle parent_reg;

  ~CancelState() {
    parent_reg.Stop();
    if (timer) timers->Remove(*timer);
  }

  void Cancel(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done.load()) return;
      err = why;
      done.store(true);
      cbs.swap(callbacks);
    }
    parent_reg.Stop();
    for (auto& [id, f] : cbs) f();
  }
};

void Deadlines::Expired() {
  std::vector<Fire> due;
  {
    std::lock_guard lk(mu_);
    const TimePoint now = RuntimeNow();
    auto it = entries_.begin();
    for (; it != entries_.end() && it->first.first <= now; ++it) due.push_back(std::move(it->second));
    entries_.erase(entries_.begin(), it);
    armed_at_ = TimePoint::max();
    if (!entries_.empty()) ArmLocked(entries_.begin()->first.first);
  }
  for (auto& f : due) {
    if (auto s = f.lock()) s->Cancel(errors::DeadlineExceeded());
  }
}

Context::Context(std::shared_ptr<const Context> parent, std::shared_ptr<CancelState> state, const void* key,
                 std::shared_ptr<const void> value)
    : parent_(std::move(parent)), state_(std::move(state)), key_(key), value_(std::move(value)) {}

ContextPtr Context::Background() {
  static const ContextPtr bg = std::make_shared<const Context>(nullptr, nullptr, nullptr, nullptr);
  return bg;
}

std::shared_ptr<Context::CancelState> Context::NewChildState(const ContextPtr& parent, TimePoint deadline) {
  auto st = std::make_shared<Context::CancelState>();
  TimePoint pd = parent->Deadline();
  st->deadline = deadline;
  if (pd != kNoDeadline && (deadline == kNoDeadline || pd < deadline)) st->deadline = pd;
  std::weak_ptr<Context::CancelState> weak = st;
  // A parent that can never be cancelled (the background) needs no watch.
  if (parent->state_) {
    std::weak_ptr<Context::CancelState> parent_state = parent->state_;
    st->parent_reg = parent->AfterFunc([weak, parent_state] {
      auto ps = parent_state.lock();
      auto s = weak.lock();
      if (!ps || !s) return;
      Error why;
      {
        std::lock_guard lk(ps->mu);
        why = ps->err;
      }
      s->Cancel(why);
    });
  }
  if (deadline != kNoDeadline && st->deadline == deadline && !st->done.load()) {
    if (deadline <= RuntimeNow()) {
      st->Cancel(errors::DeadlineExceeded());
    } else {
      st->timers = &Deadlines::Get();
      st->timer = st->timers->Add(deadline, weak);
    }
  }
  return st;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(ContextPtr parent) {
  auto st = NewChildState(parent, kNoDeadline);
  auto ctx = std::make_shared<const Context>(parent, st, nullptr, nullptr);
  return {ctx, [st] { st->Cancel(errors::Canceled()); }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(ContextPtr parent, TimePoint deadline) {
  auto st = NewChildState(parent, deadline);
  auto ctx = std::make_shared<const Context>(parent, st, nullptr, nullptr);
  return {ctx, [st] { st->Cancel(errors::Canceled()); }};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(ContextPtr parent, Duration timeout) {
  return WithDeadline(std::move(parent), RuntimeNow() + timeout);
}

ContextPtr Context::WithValue(ContextPtr parent, const void* key, std::shared_ptr<const void> value) {
  auto st = parent->state_;
  return std::make_shared<const Context>(std::move(parent), std::move(st), key, std::move(value));
}

ContextPtr Context::WithoutCancel(ContextPtr parent) {
  return std::make_shared<const Context>(std::move(parent), nullptr, nullptr, nullptr);
}

bool Context::Done() const { return state_ && state_->done.load(); }

Error Context::Err() const {
  if (!state_ || !state_->done.load()) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

TimePoint Context::Deadline() const { return state_ ? state_->deadline : kNoDeadline; }

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->key_ == key && key != nullptr) return c->value_;
  }
  return nullptr;
}

Context::AfterFuncHandle Context::AfterFunc(std::function<void()> f) const {
  AfterFuncHandle h;
  if (!state_) return h;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done.load()) {
      h.state_ = state_;
      h.id_ = state_->next_id++;
      state_->callbacks.emplace(h.id_, std::move(f));
      return h;
    }
  }
  f();
  return h;
}

bool Context::AfterFuncHandle::Stop() {
  auto st = state_.lock();
  state_.reset();
  if (!st) return false;
  std::lock_guard lk(st->mu);
  return st->callbacks.erase(id_) > 0;
}

Task<void> Context::Wait() const {
  auto w = Waiter::Make();
  auto reg = AfterFunc([w] { w->Wake(); });
  co_await w->Wait();
  reg.Stop();
}

}  // namespace harlix
