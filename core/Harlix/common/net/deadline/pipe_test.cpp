/*
 * Checks the in-memory pipe from the outside: writes that wait for readers, errors after a close,
 * deadlines, wake-ups and pooled reads with headroom. Because a write ends only once its bytes are
 * taken, a transfer needs two tasks: one side goes to Spawn or Start, while the test body usually
 * drives the other with RunTask and blocks until it ends. Results come back through atomics or a
 * channel. Where an operation must be waiting first, the test starts it on the same worker and
 * awaits LetQueuedTasksRun before it acts.
 */
#include "Harlix/common/net/deadline/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/net/op_error.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

namespace harlix::net::deadline {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

// Turns success into a default Error, which tests as false, so reads and writes can be judged by
// one type whatever value they returned.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The view borrows the characters of `s`, so the string must outlive the operation. The writer
// tasks below take their string by value, which keeps it in the coroutine frame across the wait.
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

TEST(Pipe, WriteReturnsOnlyAfterReadersTookEveryByte) {
  auto [a, b] = Pipe();
  std::atomic<bool> write_done{false};
  std::atomic<size_t> written{0};
  std::string msg = "0123456789";
  // The lambda captures nothing and gets what it needs as parameters: these live in the coroutine
  // frame, while captures would go with the temporary lambda at the end of this statement.
  harlix::testing::Spawn(
      [](PipeConnPtr a, std::string msg, std::atomic<bool>& done, std::atomic<size_t>& written) -> Task<void> {
        auto r = co_await a->Write(Bytes(msg));
        written = r.value_or(0);
        done = true;
      }(a, msg, write_done, written));
  std::string got;
  std::vector<size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    // Before the three reads 10, 6 and 2 bytes are still untaken, so the write cannot have
    // returned yet.
    EXPECT_FALSE(write_done) << "write returned before its bytes were taken";
    std::byte buf[4];
    auto n = RunTask(b->Read(buf));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    sizes.push_back(*n);
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  // The last read can return before the writer's task runs on, so give it up to about 200 ms.
  // `written` is stored before `done`, so once the flag is seen the count is final.
  for (int i = 0; i < 200 && !write_done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(write_done);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(got, msg);
}

TEST(Pipe, ZeroLengthWriteHandsOverOneEmptyOffer) {
  auto [a, b] = Pipe();
  // -1 means still waiting and -2 a failed write, so a result of 0 can only come from a write that
  // succeeded with no bytes.
  std::atomic<int> wrote{-1};
  harlix::testing::Spawn([](NetConnPtr a, std::atomic<int>& wrote) -> Task<void> {
    auto r = co_await a->Write({});
    wrote = r ? static_cast<int>(*r) : -2;
  }(a, wrote));
  std::byte buf[8];
  // The empty offer still needs a reader: this read returns 0 bytes as a success, not as the end
  // of the stream, and that releases the writer.
  auto n = RunTask(b->Read(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  for (int i = 0; i < 200 && wrote == -1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(wrote, 0);
}

TEST(Pipe, AfterCloseEachOperationFailsAsSpecified) {
  struct Case {
    const char* name;
    bool on_closed_end;
    std::string op;
    Error want;
  };
  // `a` is closed in every row. Only a read on the other end sees the ordinary end of the stream;
  // the other rows report a closed pipe, whichever end they use.
  const Case cases[] = {
      {"read on the other end", false, "read", errors::EndOfStream()},
      {"write on the other end", false, "write", errors::ClosedPipe()},
      {"read on the closed end", true, "read", errors::ClosedPipe()},
      {"write on the closed end", true, "write", errors::ClosedPipe()},
      {"set deadline on the other end", false, "deadline", errors::ClosedPipe()},
      {"set deadline on the closed end", true, "deadline", errors::ClosedPipe()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pipe();
    EXPECT_FALSE(a->Close());
    EXPECT_FALSE(a->Close()) << "every Close returns success";
    NetConn& target = c.on_closed_end ? *a : *b;
    Error got;
    if (c.op == "read") {
      std::byte buf[4];
      got = ErrOf(RunTask(target.Read(buf)));
    } else if (c.op == "write") {
      got = ErrOf(RunTask(target.Write(Bytes("x"))));
    } else {
      got = target.SetDeadline(Clock::now() + 1s);
    }
    EXPECT_EQ(got, c.want) << got.Text();
  }
}

TEST(Pipe, PassedDeadlinesFailWithWrappedTimeout) {
  struct Case {
    const char* name;
    bool write;
    size_t reader_takes;  // bytes a reader takes before the deadline (writes only)
    const char* text;
  };
  const Case cases[] = {
      {"read", false, 0, "read pipe: i/o timeout"},
      {"write with no reader", true, 0, "write pipe: i/o timeout"},
      {"write half taken", true, 4, "write pipe: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The deadline passes only when the test moves the clock, so a slow
    // machine cannot let it pass before the reader took its bytes.
    SimulatedClock clock;
    auto [a, b] = Pipe();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    // The operation and the reader run on the test task's worker, so a few
    // turns of it let each run up to where it waits.
    const auto err = RunTask([](const Case& c, SimulatedClock& clock, PipeConnPtr a, PipeConnPtr b,
                                std::shared_ptr<std::atomic<bool>> taken) -> Task<std::optional<Error>> {
      if (c.reader_takes > 0) {
        harlix::testing::Spawn([](NetConnPtr b, size_t n, std::shared_ptr<std::atomic<bool>> taken) -> Task<void> {
          // A buffer of exactly `n` bytes leaves the rest of the offer untaken: with n = 4 the
          // 10-byte write still has 6 bytes to hand over and keeps waiting.
          std::vector<std::byte> buf(n);
          (void)co_await b->Read(buf);
          *taken = true;
        }(b, c.reader_takes, taken));
      }
      std::shared_ptr<Chan<Error>> op;
      if (c.write) {
        EXPECT_FALSE(a->SetWriteDeadline(clock.Now() + 30ms));
        op = harlix::testing::Start(
            [](PipeConnPtr a) -> Task<Error> { co_return ErrOf(co_await a->Write(Bytes("0123456789"))); }(a));
      } else {
        EXPECT_FALSE(a->SetReadDeadline(clock.Now() + 10ms));
        op = harlix::testing::Start([](PipeConnPtr a) -> Task<Error> {
          std::byte buf[4];
          co_return ErrOf(co_await a->Read(buf));
        }(a));
      }
      co_await harlix::testing::LetQueuedTasksRun();
      EXPECT_EQ(*taken, c.reader_takes > 0);
      EXPECT_FALSE(op->TryRecv()) << "ended before its deadline";
      // One step of 31 ms passes both the 10 ms read deadline and the 30 ms write deadline.
      clock.Advance(31ms);
      co_return co_await op->Recv(Clock::now() + 5s);
    }(c, clock, a, b, taken));
    ASSERT_TRUE(err) << "never ended";
    ASSERT_TRUE(*err);
    EXPECT_EQ(err->Text(), c.text);
    EXPECT_TRUE(err->IsTimeout());
    // The time-out also carries how many bytes went out before it: 4 for the half-taken write, 0
    // for the read and for the write nobody read.
    EXPECT_EQ(WrittenBefore(*err), c.reader_takes);
  }
}

// A reader or writer already waiting is woken by a deadline moved into the
// past and by either end closing.
TEST(Pipe, WaitingReaderAndWriterAreWoken) {
  enum class Action { kDeadlinePast, kCloseSelf, kClosePeer };
  struct Case {
    const char* name;
    bool writer;
    Action action;
    bool want_timeout;
    Error want;  // when not a time-out
  };
  const Case cases[] = {
      {"reader, deadline moved to the past", false, Action::kDeadlinePast, true, {}},
      {"reader, own end closed", false, Action::kCloseSelf, false, errors::ClosedPipe()},
      {"reader, peer closed", false, Action::kClosePeer, false, errors::EndOfStream()},
      {"writer, deadline moved to the past", true, Action::kDeadlinePast, true, {}},
      {"writer, own end closed", true, Action::kCloseSelf, false, errors::ClosedPipe()},
      {"writer, peer closed", true, Action::kClosePeer, false, errors::ClosedPipe()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pipe();
    // This deadline lies beyond the 2 s limit on the final Recv, so a result that arrives in time
    // comes from the action under test and not from this deadline running out.
    ASSERT_FALSE(a->SetDeadline(Clock::now() + 10s));
    // Room for one result lets the task finish its Send with no receiver there, so size() shows
    // whether the operation has ended.
    Chan<Error> result(1);
    auto got =
        RunTask([](const Case& c, NetConnPtr a, NetConnPtr b, Chan<Error>& result) -> Task<std::optional<Error>> {
          harlix::testing::Spawn([](NetConnPtr a, bool writer, Chan<Error>& out) -> Task<void> {
            std::byte buf[4] = {};
            Result<size_t> r = 0;
            if (writer) {
              r = co_await a->Write(buf);
            } else {
              r = co_await a->Read(buf);
            }
            Error err = ErrOf(r);
            co_await out.Send(std::move(err));
          }(a, c.writer, result));
          co_await harlix::testing::LetQueuedTasksRun();
          EXPECT_EQ(result.size(), 0u) << "the operation must be waiting";
          switch (c.action) {
            case Action::kDeadlinePast:
              EXPECT_FALSE(a->SetDeadline(Clock::now() - 1s));
              break;
            case Action::kCloseSelf:
              a->Close();
              break;
            case Action::kClosePeer:
              b->Close();
              break;
          }
          co_return co_await result.Recv(Clock::now() + 2s);
        }(c, a, b, result));
    ASSERT_TRUE(got.has_value()) << "not woken";
    if (c.want_timeout) {
      EXPECT_TRUE(got->IsTimeout()) << got->Text();
    } else {
      EXPECT_EQ(*got, c.want) << got->Text();
    }
  }
}

TEST(Pipe, DeadlineMovedLaterAfterPassingLetsOperationsWaitAgain) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(b->SetReadDeadline(Clock::now() - 1s));
  std::byte buf[8];
  // No writer exists, so this read could only wait; the passed deadline makes it fail instead.
  EXPECT_TRUE(RunTask(b->Read(buf)).error().IsTimeout());
  ASSERT_FALSE(b->SetReadDeadline(kNoDeadline));
  std::string msg = "late";
  auto n = RunTask([](NetConnPtr a, NetConnPtr b, std::string msg, std::span<std::byte> buf) -> Task<Result<size_t>> {
    // The write comes on this worker once the read below waits.
    harlix::testing::Spawn([](NetConnPtr a, std::string msg) -> Task<void> {
      co_await harlix::testing::LetQueuedTasksRun();
      (void)co_await a->Write(Bytes(msg));
    }(a, msg));
    co_return co_await b->Read(buf);
  }(a, b, msg, buf));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), msg);
}

TEST(Pipe, WaitReadBufferHonoursHeadroomAndMtuAndLeavesTheRestOffered) {
  auto [a, b] = Pipe();
  EXPECT_FALSE(b->InitializeReadWaiter({.front_headroom = 10, .rear_headroom = 4, .mtu = 1500}));
  std::string big(4000, 'q');
  // The pattern repeats every 26 bytes and 1500 is not a multiple of that, so a chunk given twice
  // or out of place would change the joined text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Shared with the writer task, which may finish after this test body.
  auto written = std::make_shared<std::atomic<size_t>>(0);
  harlix::testing::Spawn(
      [](PipeConnPtr a, std::string big, std::shared_ptr<std::atomic<size_t>> written) -> Task<void> {
        auto r = co_await a->Write(Bytes(big));
        *written = r.value_or(0);
      }(a, big, written));
  std::string got;
  std::vector<size_t> sizes;
  while (got.size() < big.size()) {
    // Each wait takes at most one MTU of the offer and the write goes on offering the remainder,
    // so 4000 bytes come as 1500, 1500 and 1000.
    auto buf = RunTask(b->WaitReadBuffer());
    ASSERT_TRUE(buf.has_value()) << buf.error().Text();
    EXPECT_EQ(buf->Start(), 10u);
    EXPECT_GE(buf->FreeLen(), 4u) << "the rear headroom stays free";
    sizes.push_back(buf->Len());
    got.append(reinterpret_cast<const char*>(buf->Bytes().data()), buf->Len());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1500, 1500, 1000}));
  EXPECT_EQ(got, big);
  for (int i = 0; i < 2000 && *written == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*written, big.size());
}

TEST(Pipe, WaitReadBufferWithoutRoomLeavesTheOfferForAnotherReader) {
  auto [a, b] = Pipe();
  // With no MTU the buffer is 32,768 bytes in all, and 30000 + 2768 = 32,768 of headroom leaves 0
  // bytes for data.
  b->InitializeReadWaiter({.front_headroom = 30000, .rear_headroom = 2768, .mtu = 0});
  // Shared with the writer task, which may finish after this test body.
  auto written = std::make_shared<std::atomic<size_t>>(0);
  harlix::testing::Spawn([](PipeConnPtr a, std::shared_ptr<std::atomic<size_t>> written) -> Task<void> {
    auto r = co_await a->Write(Bytes("kept"));
    *written = r.value_or(0);
  }(a, written));
  auto none = RunTask(b->WaitReadBuffer());
  EXPECT_FALSE(none.has_value());
  // The failed wait took nothing, so the write is still pending and the plain read below gets the
  // whole text.
  EXPECT_EQ(*written, 0u);
  std::byte buf[8];
  auto n = RunTask(b->Read(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "kept");
}

TEST(Pipe, BothEndsReportThePipeAddress) {
  auto [a, b] = Pipe();
  for (const auto& addr : {a->LocalAddr(), a->RemoteAddr(), b->LocalAddr(), b->RemoteAddr()}) {
    EXPECT_EQ(addr.Network(), "pipe");
    EXPECT_EQ(addr.String(), "pipe");
  }
  EXPECT_TRUE(IsPipe(*a));
}

}  // namespace
}  // namespace harlix::net::deadline
