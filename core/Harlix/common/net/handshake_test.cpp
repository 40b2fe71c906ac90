#include "Harlix/common/net/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/testing/testing.h"

namespace harlix::net {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

// A listener whose connections the test hands in.
class FakeListener : public Listener {
 public:
  Task<Result<NetConnPtr>> Accept() override {
    ++accepts;
    auto c = co_await incoming.Recv();
    if (!c) co_return Fail(fail_with);
    co_return *c;
  }
  Error Close() override {
    incoming.Close();
    return Error();
  }
  SocketAddr Addr() const override { return SocketAddr::Named("fake", "fake"); }

  Chan<NetConnPtr> incoming{16};
  std::atomic<int> accepts{0};
  Error fail_with = errors::Closed();  // what Accept fails with once `incoming` is closed
};

// A client connects: the server end goes to the listener, the client end is returned.
NetConnPtr Connect(FakeListener& ln) {
  auto [client, server] = deadline::Pipe();
  EXPECT_TRUE(ln.incoming.TrySend(server));
  return client;
}

void Send(NetConnPtr c, std::string s) {
  harlix::testing::Spawn([](NetConnPtr c, std::string s) -> Task<void> {
    (void)co_await c->Write(std::as_bytes(std::span(s)));
  }(std::move(c), std::move(s)));
}

// The handshake reads one byte: "o" passes, "x" fails, "!" throws.
Task<Result<NetConnPtr>> OneByteHandshake(ContextPtr, NetConnPtr c) {
  std::byte b[1];
  if (Error e = co_await ReadFull(*c, b)) co_return Fail(e);
  if (b[0] == std::byte{'!'}) throw std::runtime_error("handshake exploded");
  if (b[0] != std::byte{'o'}) co_return Fail(Error::New("bad hello"));
  co_return c;
}

struct Fixture {
  std::shared_ptr<FakeListener> inner = std::make_shared<FakeListener>();
  std::vector<std::string> panics;
  std::mutex mu;
  ListenerPtr ln =
      NewHandleContextListener(Context::Background(), inner, OneByteHandshake, [this](const std::string& s) {
        std::lock_guard lk(mu);
        panics.push_back(s);
      });

  // Accept with a time limit; null when nothing came.
  NetConnPtr AcceptWithin(Duration d) {
    auto ch = std::make_shared<Chan<Result<NetConnPtr>>>(1);
    harlix::testing::Spawn([](ListenerPtr ln, std::shared_ptr<Chan<Result<NetConnPtr>>> ch) -> Task<void> {
      auto r = co_await ln->Accept();
      co_await ch->Send(std::move(r));
    }(ln, ch));
    auto r = RunTask(ch->Recv(Clock::now() + d));
    if (!r || !*r) return nullptr;
    return **r;
  }
};

TEST(HandleContextListener, CloseBeforeAcceptFailsAtOnceWithoutStartingTheLoop) {
  Fixture f;
  EXPECT_FALSE(f.ln->Close());
  auto r = RunTask(f.ln->Accept());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "use of closed network connection");
  EXPECT_EQ(f.inner->accepts, 0);
}

// A silent client, a failing one and one that throws do not hold up or
// break the listener: the good client behind them is handed out.
TEST(HandleContextListener, OnlySuccessfulHandshakesAreHandedOutAndNoneStallsAnother) {
  Fixture f;
  auto silent = Connect(*f.inner);
  auto failing = Connect(*f.inner);
  Send(failing, "x");
  auto throwing = Connect(*f.inner);
  Send(throwing, "!");
  auto good = Connect(*f.inner);
  Send(good, "o");
  auto got = f.AcceptWithin(2s);
  ASSERT_NE(got, nullptr) << "a silent client stalled the others";
  // The failed handshake's raw connection was closed: its client sees the end.
  std::byte buf[1];
  auto r = RunTask(failing->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), errors::EndOfStream());
  // The throwing client's handshake runs in its own task and may end after
  // the good one was handed out.
  for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
    std::lock_guard lk(f.mu);
    if (!f.panics.empty()) break;
  }
  {
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.panics.size(), 1u);
    EXPECT_EQ(f.panics[0], "handshake exploded");
  }
  // The listener keeps accepting.
  auto later = Connect(*f.inner);
  Send(later, "o");
  EXPECT_NE(f.AcceptWithin(2s), nullptr);
  f.ln->Close();
}

TEST(HandleContextListener, AcceptReturnsTheInnerListenersError) {
  Fixture f;
  f.inner->fail_with = Error::New("accept: too many open files");
  auto good = Connect(*f.inner);
  Send(good, "o");
  EXPECT_NE(f.AcceptWithin(2s), nullptr);
  f.inner->incoming.Close();
  auto r = RunTask(f.ln->Accept());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "accept: too many open files");
}

TEST(HandleContextListener, HandshakeFinishingAfterCloseIsClosedNotHandedOut) {
  Fixture f;
  auto slow = Connect(*f.inner);
  EXPECT_EQ(f.AcceptWithin(50ms), nullptr);  // starts the loop; the handshake waits
  f.ln->Close();
  Send(slow, "o");
  std::byte buf[1];
  auto r = RunTask(slow->Read(buf));  // the server end gets closed
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), errors::EndOfStream());
  auto after = RunTask(f.ln->Accept());
  EXPECT_FALSE(after.has_value());
}

TEST(SetupContextForConn, ContextEndingMidHandshakeClosesTheConnectionAndReportsItself) {
  struct Case {
    const char* name;
    bool cancel;
    bool cancellable;
  };
  for (const Case& c : {Case{"cancelled while blocked", true, true}, Case{"not cancelled", false, true},
                        Case{"context that can never end", false, false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (!c.cancellable) ctx = Context::Background();
    auto [client, server] = deadline::Pipe();
    auto guard = SetupContextForConn(ctx, client);
    if (!c.cancel) Send(server, "y");
    Error err = RunTask([](NetConnPtr c, CancelFunc cancel, bool cancels) -> Task<Error> {
      if (cancels) {
        // Runs on this worker once the read below is blocked.
        harlix::testing::Spawn([](CancelFunc cancel) -> Task<void> {
          co_await harlix::testing::LetQueuedTasksRun();
          cancel();
        }(cancel));
      }
      std::byte b[1];
      co_return co_await ReadFull(*c, b);
    }(client, cancel, c.cancel));
    Error before = err;
    RunTask(guard.Done(&err));
    if (c.cancel) {
      EXPECT_EQ(before, errors::ClosedPipe()) << before.Text();
      EXPECT_EQ(err, errors::Canceled()) << err.Text();
    } else {
      EXPECT_FALSE(err);
      cancel();  // after Done the context no longer reaches the connection
      EXPECT_FALSE(client->SetDeadline(kNoDeadline)) << "connection still open";
    }
  }
}

TEST(MaskWebSocket, EqualsTheByteWiseMaskForEveryLength) {
  const std::uint32_t key = 0x9a3c51e7;
  for (size_t n : {0, 1, 3, 4, 7, 8, 127, 128, 1000}) {
    SCOPED_TRACE(n);
    std::vector<std::byte> data(n), want(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<std::byte>(i * 7 + 3);
    for (size_t i = 0; i < n; ++i) want[i] = data[i] ^ static_cast<std::byte>(key >> (8 * (i % 4)));
    auto masked = data;
    std::uint32_t next = MaskWebSocket(key, masked);
    EXPECT_EQ(masked, want);
    EXPECT_EQ(next, std::rotr(key, static_cast<int>(8 * (n % 4))));
    MaskWebSocket(key, masked);
    EXPECT_EQ(masked, data) << "masking twice restores the payload";
  }
  // A payload masked in two parts equals one masked whole.
  std::vector<std::byte> whole(11, std::byte{0x55}), parts = whole;
  MaskWebSocket(key, whole);
  std::uint32_t k = MaskWebSocket(key, std::span(parts).first(7));
  EXPECT_EQ(k, std::rotr(key, 24));
  MaskWebSocket(k, std::span(parts).subspan(7));
  EXPECT_EQ(parts, whole);
}

}  // namespace
}  // namespace harlix::net
