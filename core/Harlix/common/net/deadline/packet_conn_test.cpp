#include "Harlix/common/net/deadline/packet_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"

namespace harlix::net::deadline {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

// The common part of the test's packet connections: datagrams come from a
// queue the test fills; writes are swallowed; no deadlines of their own.
template <class Base>
class QueueFed : public Base {
 public:
  explicit QueueFed(size_t room) : in(room) {}
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const SocketAddr&) override { co_return b.size(); }
  Error Close() override {
    in.Close();
    return Error();
  }
  SocketAddr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  Chan<std::string> in;
};

// A packet connection that is not a system socket and has no deadlines of
// its own.
class Queued : public QueueFed<NetPacketConn> {
 public:
  Queued() : QueueFed(16) {}
  Task<Result<std::pair<size_t, SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto d = co_await in.Recv();
    if (!d) co_return Fail(errors::Closed());
    size_t n = std::min(buf.size(), d->size());
    std::memcpy(buf.data(), d->data(), n);
    co_return std::pair<size_t, SocketAddr>{n, SocketAddr::Named("test", "sender")};
  }
};

std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

using harlix::testing::Eventually;

TEST(DeadlinePacketConn, DatagramsAreWholeAndLateOnesWaitForTheirReader) {
  auto inner = std::make_shared<Queued>();
  auto pc = NewNetPacketConn(inner);
  auto& enhanced = dynamic_cast<packet::EnhancePacketConn&>(*pc);

  // A 100-byte datagram met by a 30-byte ReadFrom: 30 bytes, the rest dropped.
  ASSERT_FALSE(pc->SetReadDeadline(Clock::now() + 5s));
  inner->in.TrySend(std::string(100, 'h'));
  std::byte buf[30];
  auto r = RunTask(pc->ReadFrom(buf));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 30u);
  inner->in.TrySend("next");
  std::byte big[64];
  r = RunTask(pc->ReadFrom(big));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Text(std::span(big).first(r->first)), "next");

  // A WaitReadFrom that times out leaves its background read; the datagram
  // it brings is kept for a WaitReadFrom, never handed to a ReadFrom.
  ASSERT_FALSE(pc->SetReadDeadline(Clock::now() + 200ms));
  auto timed_out = RunTask(enhanced.WaitReadFrom());
  EXPECT_TRUE(timed_out.err.IsTimeout());
  inner->in.TrySend("for the pooled reader");
  // The background read takes the datagram and keeps it as a pending result
  // (within the 50 ms the ReadFrom below waits, if not at once).
  EXPECT_TRUE(Eventually([&] { return inner->in.size() == 0; }));
  EXPECT_FALSE(dynamic_cast<PacketConnDecorator&>(*pc).ReaderReplaceable());
  ASSERT_FALSE(pc->SetReadDeadline(Clock::now() + 50ms));
  auto wrong_style = RunTask(pc->ReadFrom(big));
  ASSERT_FALSE(wrong_style.has_value());
  EXPECT_TRUE(wrong_style.error().IsTimeout()) << "a ReadFrom must not take a WaitReadFrom result";
  ASSERT_FALSE(pc->SetReadDeadline(kNoDeadline));
  auto kept = RunTask(enhanced.WaitReadFrom());
  EXPECT_FALSE(kept.err);
  EXPECT_EQ(Text(kept.data), "for the pooled reader");
  ASSERT_TRUE(kept.put);
  kept.put();
  EXPECT_TRUE(dynamic_cast<PacketConnDecorator&>(*pc).ReaderReplaceable());
}

// An enhanced packet connection whose buffers count their releases.
class CountingReleases : public QueueFed<packet::EnhancePacketConn> {
 public:
  CountingReleases() : QueueFed(4) {}
  Task<packet::WaitReadResult> WaitReadFrom() override {
    auto d = co_await in.Recv();
    packet::WaitReadResult r;
    if (!d) {
      r.err = errors::Closed();
      co_return r;
    }
    storage = *d;
    r.data = std::as_writable_bytes(std::span(storage));
    r.put = [this] { ++releases; };
    co_return r;
  }
  Task<Result<std::pair<size_t, SocketAddr>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(errors::Unsupported());
  }

  std::string storage;
  std::atomic<int> releases{0};
};

// Each pooled buffer is given back exactly once: by the reader that took it,
// or by the wrapper when it goes away with the buffer still pending.
TEST(DeadlinePacketConn, PendingBufferIsReleasedExactlyOnce) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken by a reader" : "left pending");
    auto inner = std::make_shared<CountingReleases>();
    {
      auto pc = deadline::NewEnhancePacketConn(inner);
      // Long enough for the read to start its background read first, even
      // on a loaded machine; a read that starts after the deadline times
      // out without one.
      ASSERT_FALSE(pc->SetReadDeadline(Clock::now() + 1s));
      EXPECT_TRUE(RunTask(pc->WaitReadFrom()).err.IsTimeout());
      inner->in.TrySend("late datagram");
      // The background read takes the datagram, then deposits it: a reader
      // waits for that, and a wrapper dropped before it leaves the release to
      // the background read.
      EXPECT_TRUE(Eventually([&] { return inner->in.size() == 0; }));
      if (taken) {
        ASSERT_FALSE(pc->SetReadDeadline(kNoDeadline));
        auto r = RunTask(pc->WaitReadFrom());
        EXPECT_EQ(Text(r.data), "late datagram");
        ASSERT_TRUE(r.put);
        r.put();
      }
    }
    // A background read still finishing on a loaded machine releases the
    // buffer after the connection is gone; once, and never twice.
    EXPECT_TRUE(Eventually([&] { return inner->releases.load() == 1; }));
    // Fixed wait: a second release would come from nothing the test can wait for.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(inner->releases.load(), 1);
  }
}

}  // namespace
}  // namespace harlix::net::deadline
