/*
 * Checks the read-deadline emulation over in-memory pipes, where a write stays blocked until
 * readers have taken its bytes. Bytes therefore go in from spawned tasks while the test thread
 * reads, and results come back as text so that one comparison covers data and errors. The error
 * text also tells who ended a read: the emulation says "i/o timeout", the pipe's own deadline
 * "read pipe: i/o timeout". ReaderReplaceable serves as the window on the hidden state: it is
 * false while a result is held or an emulated deadline is set.
 */
#include "Harlix/common/net/deadline/conn.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/testing/testing.h"

namespace harlix::net::deadline {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// Reads once into a buffer of `n` bytes; the text read or the error's text.
std::string ReadText(NetConn& c, size_t n) {
  std::vector<std::byte> buf(n);
  auto r = RunTask(c.Read(buf));
  if (!r) return "error: " + r.error().Text();
  return std::string(reinterpret_cast<const char*>(buf.data()), *r);
}

// The lambda takes its arguments as parameters, not captures: they then live in the coroutine's
// frame until the write ends, while the lambda object itself is gone after this statement.
void WriteSoon(NetConnPtr c, std::string s) {
  harlix::testing::Spawn(
      [](NetConnPtr c, std::string s) -> Task<void> { (void)co_await c->Write(Bytes(s)); }(std::move(c), std::move(s)));
}

using harlix::testing::Eventually;

struct Fixture {
  NetConnPtr peer, inner, conn;
  Fixture() {
    std::tie(peer, inner) = Pipe();
    // NewConn, because NewDeadlineConn would hand a pipe end back without the emulation.
    conn = NewConn(inner);
  }
  ConnDecorator& decorator() { return dynamic_cast<ConnDecorator&>(*conn); }
};

TEST(DeadlineConn, WithoutDeadlineReadsGoStraightThrough) {
  Fixture f;
  EXPECT_TRUE(f.decorator().ReaderReplaceable());
  WriteSoon(f.peer, "hello");
  // Three of the five bytes are taken; the first write stays blocked, offering "lo" to the next
  // read.
  EXPECT_EQ(ReadText(*f.conn, 3), "hel");
  WriteSoon(f.peer, "lo");
  EXPECT_EQ(ReadText(*f.conn, 16), "lo");
  EXPECT_TRUE(f.decorator().ReaderReplaceable());
}

TEST(DeadlineConn, PassedDeadlineTimesOutAndLoosesNoByte) {
  struct Case {
    const char* name;
    Duration deadline_in;
    Duration max_wait;
    bool background_read;  // whether a background read is left waiting
  };
  const Case cases[] = {
      {"deadline 300 ms ahead", 300ms, 2s, true},
      {"deadline already passed", -1s, 250ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(f.conn->SetReadDeadline(Clock::now() + c.deadline_in));
    auto start = Clock::now();
    EXPECT_EQ(ReadText(*f.conn, 64), "error: i/o timeout");
    auto took = Clock::now() - start;
    // The deadline was computed before `start` was taken, so a correct wait can measure slightly
    // under 300 ms; hence the bound of 298 ms. For the passed deadline the bound is 0.
    EXPECT_GE(took, std::max<Duration>(c.deadline_in - 2ms, 0ms));
    EXPECT_LT(took, c.max_wait);
    // The deadline is still in the past, so this read times out at once and starts no second
    // background read.
    EXPECT_EQ(ReadText(*f.conn, 64), "error: i/o timeout");
    if (c.background_read) {
      // The background read takes this write while nobody reads. (The write
      // runs in its own task: a test thread starved past the deadline would
      // otherwise wait for a reader that was never started.)
      WriteSoon(f.peer, "late");
      EXPECT_TRUE(Eventually([&] { return !f.decorator().ReaderReplaceable(); })) << "a result is pending";
    } else {
      WriteSoon(f.peer, "late");
    }
    ASSERT_FALSE(f.conn->SetReadDeadline(kNoDeadline));
    // A held or still running background read is served before a direct one, so "late" cannot be
    // overtaken. In the second case the slot is empty and the read goes directly to the pipe.
    EXPECT_EQ(ReadText(*f.conn, 64), "late");
    EXPECT_TRUE(f.decorator().ReaderReplaceable());
    WriteSoon(f.peer, "newer");
    EXPECT_EQ(ReadText(*f.conn, 64), "newer");
  }
}

TEST(DeadlineConn, PendingResultIsHandedOutInPieces) {
  Fixture f;
  ASSERT_FALSE(f.conn->SetReadDeadline(Clock::now() + 200ms));
  // This read's size, 128, is also the background read's buffer size, so the later 100 bytes fit
  // in one result.
  EXPECT_EQ(ReadText(*f.conn, 128), "error: i/o timeout");
  std::string hundred(100, 'x');
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<char>('a' + i % 26);
  WriteSoon(f.peer, hundred);
  EXPECT_TRUE(Eventually([&] { return !f.decorator().ReaderReplaceable(); })) << "a result is pending";
  ASSERT_FALSE(f.conn->SetReadDeadline(Clock::now() + 10s));
  EXPECT_EQ(ReadText(*f.conn, 30), hundred.substr(0, 30));
  EXPECT_FALSE(f.decorator().ReaderReplaceable());
  // The remaining 70 bytes come from the slot alone and empty it.
  EXPECT_EQ(ReadText(*f.conn, 128), hundred.substr(30));
  ASSERT_FALSE(f.conn->SetReadDeadline(kNoDeadline));
  EXPECT_TRUE(f.decorator().ReaderReplaceable());
}

TEST(DeadlineConn, DeadlineSetDuringDirectReadGoesToTheInnerConnectionForGood) {
  Fixture f;
  Chan<std::string> out(1);
  auto got = RunTask([](NetConnPtr c, Chan<std::string>& out) -> Task<std::optional<std::string>> {
    harlix::testing::Spawn([](NetConnPtr c, Chan<std::string>& out) -> Task<void> {
      std::byte buf[8];
      auto r = co_await c->Read(buf);
      std::string text = r ? std::string("data") : r.error().Text();
      co_await out.Send(std::move(text));
    }(c, out));
    co_await harlix::testing::LetQueuedTasksRun();  // the read waits
    // The direct read is already blocked in the pipe, so this deadline goes to the pipe and
    // emulation is switched off. Set any earlier, it would be emulated and the text would lack
    // "read pipe: ".
    EXPECT_FALSE(c->SetReadDeadline(Clock::now() + 10ms));
    // The inner pipe's own deadline ends the blocked read with its own text.
    co_return co_await out.Recv(Clock::now() + 2s);
  }(f.conn, out));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "read pipe: i/o timeout");
  ASSERT_FALSE(f.conn->SetReadDeadline(Clock::now() + 10ms));
  EXPECT_EQ(ReadText(*f.conn, 8), "error: read pipe: i/o timeout");
  EXPECT_TRUE(f.decorator().ReaderReplaceable());
}

// A connection that is neither a pipe end nor an emulation.
class Plain : public NetConn {
 public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EndOfStream()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override { return Error(); }
  SocketAddr LocalAddr() const override { return {}; }
  SocketAddr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

class Blocking : public PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  bool ReaderReplaceable() const override { return false; }
};

TEST(DeadlineConn, NewDeadlineConnAddsALayerOnlyWhereNeeded) {
  auto [pipe_end, other] = Pipe();
  // Built over a Plain, not a pipe: a pipe beneath would also prevent wrapping and hide a failure
  // to recognise the emulation.
  auto emulated = NewConn(std::make_shared<Plain>());
  struct Case {
    const char* name;
    NetConnPtr conn;
    bool wrapped;
  };
  const Case cases[] = {
      {"pipe end", pipe_end, false},
      {"replaceable decorator over a pipe end", std::make_shared<PassThroughConn>(pipe_end), false},
      {"emulation", emulated, false},
      {"replaceable decorator over an emulation", std::make_shared<PassThroughConn>(emulated), false},
      {"plain connection", std::make_shared<Plain>(), true},
      {"non-replaceable decorator over a pipe end", std::make_shared<Blocking>(pipe_end), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetConnPtr got = NewDeadlineConn(c.conn);
    EXPECT_EQ(got != c.conn, c.wrapped);
    // IsConn looks at the outermost object only: a decorator over an emulation comes back
    // unwrapped, yet IsConn is false for it.
    EXPECT_EQ(IsConn(*got), c.wrapped || IsConn(*c.conn));
  }
}

}  // namespace
}  // namespace harlix::net::deadline
