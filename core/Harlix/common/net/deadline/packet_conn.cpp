#include "Harlix/common/net/deadline/packet_conn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "Harlix/common/net/deadline/emulated_deadline.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::net::deadline {
namespace {

using packet::EnhancePacketConn;
using packet::WaitReadResult;

// A datagram read by ReadFrom in the background.
struct ReadResult {
  std::vector<std::byte> data;
  SocketAddr addr;
  Error err;
};

// The result slot: empty token, a background read running, or one result of
// either style. Shared with the background read, which may outlive the wrapper.
struct PacketSlot {
  enum class State { kEmptyToken, kRunning, kPending };
  std::mutex mu;
  CondVar cv;
  State state = State::kEmptyToken;
  std::variant<ReadResult, WaitReadResult> pending;

  void Wake() {
    { std::lock_guard lk(mu); }
    cv.NotifyAll();
  }
  void Deposit(std::variant<ReadResult, WaitReadResult> r) {
    std::lock_guard lk(mu);
    pending = std::move(r);
    state = State::kPending;
    cv.NotifyAll();
  }
  ~PacketSlot() {
    // Nobody reads a result left behind: its pooled buffer goes back.
    if (state == State::kPending) {
      if (auto* w = std::get_if<WaitReadResult>(&pending); w && w->put) w->put();
    }
  }
};

class PacketConn final : public BasicPassThroughPacketConn<EnhancePacketConn> {
 public:
  PacketConn(NetPacketConnPtr inner, packet::EnhancePacketConnPtr enhanced)
      : BasicPassThroughPacketConn(std::move(inner)),
        enhanced_(std::move(enhanced)),
        slot_(std::make_shared<PacketSlot>()),
        deadline_([s = slot_.get()] { s->Wake(); }) {}

  Task<Result<std::pair<size_t, SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto got = co_await Take<ReadResult>(buf.size());
    if (!got) {  // straight through
      auto r = co_await inner_->ReadFrom(buf);
      deadline_.EndDirect();
      co_return r;
    }
    if (!*got) co_return Fail(got->error());
    ReadResult& r = **got;
    if (r.err) co_return Fail(r.err);
    size_t n = std::min(buf.size(), r.data.size());  // the rest of the datagram is dropped
    if (n > 0) std::memcpy(buf.data(), r.data.data(), n);
    co_return std::pair<size_t, SocketAddr>{n, std::move(r.addr)};
  }

  Task<WaitReadResult> WaitReadFrom() override {
    auto got = co_await Take<WaitReadResult>(0);
    if (!got) {
      auto r = co_await enhanced_->WaitReadFrom();
      deadline_.EndDirect();
      co_return r;
    }
    if (!*got) {
      WaitReadResult r;
      r.err = got->error();
      co_return r;
    }
    co_return std::move(**got);
  }

  Error SetReadDeadline(TimePoint t) override {
    return deadline_.Set(t, [this](TimePoint t) { return inner_->SetReadDeadline(t); });
  }

  bool ReaderReplaceable() const override {
    std::lock_guard lk(slot_->mu);
    if (slot_->state != PacketSlot::State::kEmptyToken) return false;
    return deadline_.Direct();
  }

 private:
  // A result of style R for this reader: none when the read should go
  // straight to the inner connection (no deadline, or passing through);
  // else the result or the time-out.
  template <class R>
  Task<std::optional<Result<R>>> Take(size_t n) {
    std::unique_lock lk(slot_->mu);
    for (;;) {
      auto& s = *slot_;
      if (s.state == PacketSlot::State::kPending) {
        if (auto* mine = std::get_if<R>(&s.pending)) {
          R r = std::move(*mine);
          s.state = PacketSlot::State::kEmptyToken;
          s.cv.NotifyAll();
          co_return Result<R>(std::move(r));
        }
        // Another read style's result: wait until its reader took it.
      } else if (deadline_.Passed()) {
        co_return Result<R>(Fail(errors::Timeout()));
      } else if (s.state == PacketSlot::State::kEmptyToken) {
        if (deadline_.Direct()) break;
        s.state = PacketSlot::State::kRunning;
        // Spawn may start the read on this thread, and a read that completes
        // at once deposits under the lock: start it unlocked.
        lk.unlock();
        reads_.Spawn(Background<R>(slot_, inner_, enhanced_, n), "deadline packet read");
        lk.lock();
        continue;
      }
      if (deadline_.Passed()) co_return Result<R>(Fail(errors::Timeout()));
      co_await s.cv.Wait(lk, deadline_.Get());
    }
    lk.unlock();
    deadline_.BeginDirect();
    co_return std::nullopt;
  }

  template <class R>
  static Task<void> Background(std::shared_ptr<PacketSlot> slot, NetPacketConnPtr inner,
                               packet::EnhancePacketConnPtr enhanced, size_t n) {
    if constexpr (std::is_same_v<R, ReadResult>) {
      ReadResult r;
      r.data.resize(n);
      auto got = co_await inner->ReadFrom(r.data);
      if (got) {
        r.data.resize(got->first);
        r.addr = std::move(got->second);
      } else {
        r.data.clear();
        r.err = got.error();
      }
      slot->Deposit(std::move(r));
    } else {
      slot->Deposit(co_await enhanced->WaitReadFrom());
    }
  }

  packet::EnhancePacketConnPtr enhanced_;
  std::shared_ptr<PacketSlot> slot_;
  EmulatedDeadline deadline_;
  // The read that runs on past a deadline; it ends when the inner
  // connection is closed.
  TaskGroup reads_;
};

}  // namespace

NetPacketConnPtr NewNetPacketConn(NetPacketConnPtr pc) {
  auto enhanced = std::dynamic_pointer_cast<EnhancePacketConn>(pc);
  if (!enhanced) enhanced = packet::NewEnhancePacketConn(pc);
  return std::make_shared<PacketConn>(std::move(pc), std::move(enhanced));
}

packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc) {
  auto enhanced = pc;
  return std::make_shared<PacketConn>(std::move(pc), std::move(enhanced));
}

}  // namespace harlix::net::deadline
