#include "Harlix/common/net/deadline/conn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "Harlix/common/net/deadline/emulated_deadline.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::net::deadline {
namespace {

// The result slot and what guards it; shared with the background read, which
// may outlive the connection object.
struct Slot {
  enum class State { kEmptyToken, kRunning, kPending };

  std::mutex mu;
  CondVar cv;
  State state = State::kEmptyToken;
  std::vector<std::byte> data;  // bytes of the pending result not yet taken
  size_t offset = 0;
  Error err;  // the pending result's error, returned once its bytes are taken

  void Wake() {
    { std::lock_guard lk(mu); }
    cv.NotifyAll();
  }
};

class DeadlineConn final : public PassThroughConn {
 public:
  explicit DeadlineConn(NetConnPtr inner)
      : PassThroughConn(std::move(inner)),
        slot_(std::make_shared<Slot>()),
        deadline_([s = slot_.get()] { s->Wake(); }) {}

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    std::unique_lock lk(slot_->mu);
    for (;;) {
      if (slot_->state == Slot::State::kPending) co_return TakePendingLocked(buf);
      if (deadline_.Passed()) co_return Fail(errors::Timeout());
      if (slot_->state == Slot::State::kRunning) {
        co_await slot_->cv.Wait(lk, deadline_.Get());
        continue;
      }
      if (deadline_.Direct()) break;
      slot_->state = Slot::State::kRunning;
      // Spawn may start the read on this thread, and a read that completes
      // at once deposits under the lock: start it unlocked.
      lk.unlock();
      reads_.Spawn(BackgroundRead(slot_, inner_, buf.size()), "deadline read");
      lk.lock();
    }
    lk.unlock();
    deadline_.BeginDirect();
    auto r = co_await inner_->Read(buf);
    deadline_.EndDirect();
    co_return r;
  }

  Error SetReadDeadline(TimePoint t) override {
    return deadline_.Set(t, [this](TimePoint t) { return inner_->SetReadDeadline(t); });
  }

  bool ReaderReplaceable() const override {
    std::lock_guard lk(slot_->mu);
    if (slot_->state != Slot::State::kEmptyToken) return false;
    return deadline_.Direct();
  }

 private:
  Result<size_t> TakePendingLocked(std::span<std::byte> buf) {
    Slot& s = *slot_;
    size_t left = s.data.size() - s.offset;
    size_t n = std::min(left, buf.size());
    if (n > 0) std::memcpy(buf.data(), s.data.data() + s.offset, n);
    s.offset += n;
    bool drained = s.offset == s.data.size();
    if (drained && (n == 0 || !s.err)) {
      Error err = std::move(s.err);
      s.state = Slot::State::kEmptyToken;
      s.data.clear();
      s.offset = 0;
      s.err = Error();
      s.cv.NotifyAll();
      // The bytes go now; an error that came with them is kept for the next read.
      if (n == 0 && err) return Fail(err);
    }
    return n;
  }

  static Task<void> BackgroundRead(std::shared_ptr<Slot> slot, NetConnPtr inner, size_t n) {
    std::vector<std::byte> buf(n);
    auto r = co_await inner->Read(buf);
    std::lock_guard lk(slot->mu);
    if (r) {
      buf.resize(*r);
      slot->data = std::move(buf);
    } else {
      slot->data.clear();
      slot->err = r.error();
    }
    slot->offset = 0;
    slot->state = Slot::State::kPending;
    slot->cv.NotifyAll();
  }

  std::shared_ptr<Slot> slot_;
  EmulatedDeadline deadline_;
  // The read that runs on past a deadline; it ends when the inner
  // connection is closed.
  TaskGroup reads_;
};

}  // namespace

NetConnPtr NewConn(NetConnPtr c) { return std::make_shared<DeadlineConn>(std::move(c)); }

bool IsConn(const NetConn& c) { return dynamic_cast<const DeadlineConn*>(&c) != nullptr; }

NetConnPtr NewDeadlineConn(NetConnPtr c) {
  // Every connection the read look-through passes counts, so that an
  // emulation beneath replaceable decorators is not stacked a second time.
  for (NetConn* cur = c.get();;) {
    if (IsPipe(*cur) || IsConn(*cur)) return c;
    auto* d = dynamic_cast<ConnDecorator*>(cur);
    if (d == nullptr || !d->ReaderReplaceable()) break;
    cur = d->Upstream().get();
  }
  return NewConn(std::move(c));
}

}  // namespace harlix::net::deadline
