// The one-way stream pipe: how a write is shared out over reads, and what
// closing either end and the deadlines do to waiting calls.
#include "Harlix/transport/anytls/pipe.h"

#include <gtest/gtest.h>

#include "Harlix/common/net/op_error.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/testing/testing.h"

namespace harlix::transport::anytls {
namespace {

using harlix::testing::RunTask;
using harlix::testing::Start;
using namespace std::chrono_literals;

Task<Result<size_t>> WriteText(PipePtr p, std::string s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  co_return co_await p->Write(b);
}

Task<Result<std::string>> ReadSome(PipePtr p, size_t n) {
  std::string s(n, '\0');
  auto r = co_await p->Read(std::as_writable_bytes(std::span(s.data(), s.size())));
  if (!r) co_return Fail(r.error());
  s.resize(*r);
  co_return s;
}

TEST(AnyTLSPipe, WriteIsSharedOverSmallReads) {
  auto p = std::make_shared<Pipe>();
  auto w = Start(WriteText(p, "0123456789"));
  EXPECT_EQ(*RunTask(ReadSome(p, 4)), "0123");
  EXPECT_EQ(*RunTask(ReadSome(p, 4)), "4567");
  EXPECT_FALSE(w->TryRecv()) << "the write returned before its bytes were read";
  EXPECT_EQ(*RunTask(ReadSome(p, 4)), "89");
  auto done = RunTask(w->Recv(RuntimeNow() + 2s));
  ASSERT_TRUE(done);
  EXPECT_EQ(**done, 10u);
}

TEST(AnyTLSPipe, EmptyWriteMeetsOneRead) {
  auto p = std::make_shared<Pipe>();
  auto r = Start(ReadSome(p, 8));
  EXPECT_EQ(*RunTask(WriteText(p, "")), 0u);
  auto got = RunTask(r->Recv(RuntimeNow() + 2s));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "");
}

TEST(AnyTLSPipe, ClosingAnEndWakesTheOtherSide) {
  {
    // A reader that goes away: the writer keeps what was taken and gets the closed pipe.
    auto p = std::make_shared<Pipe>();
    auto w = Start(WriteText(p, "abcdef"));
    EXPECT_EQ(*RunTask(ReadSome(p, 2)), "ab");
    p->CloseRead();
    auto r = RunTask(w->Recv(RuntimeNow() + 2s));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().Text(), errors::ClosedPipe().Text());
    EXPECT_EQ(net::WrittenBefore(r->error()), 2u);
  }
  {
    // A writer that finishes: a waiting read sees end of stream.
    auto p = std::make_shared<Pipe>();
    auto got = RunTask([](PipePtr p) -> Task<std::optional<Result<std::string>>> {
      auto r = Start(ReadSome(p, 4));
      co_await harlix::testing::LetQueuedTasksRun();  // the read waits, on this worker
      p->CloseWrite();
      co_return co_await r->Recv(RuntimeNow() + 2s);
    }(p));
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error(), errors::EndOfStream());
    // A write after the write end closed, with the read end open, gets the closed pipe.
    EXPECT_EQ(RunTask(WriteText(p, "x")).error(), errors::ClosedPipe());
  }
  {
    // A reason given to the read end reaches a writer that never closed.
    auto p = std::make_shared<Pipe>();
    Error why = Error::New("stream died");
    p->CloseRead(why);
    EXPECT_EQ(RunTask(WriteText(p, "x")).error(), why);
    EXPECT_EQ(RunTask(ReadSome(p, 1)).error(), errors::ClosedPipe());
  }
}

TEST(AnyTLSPipe, ReadDeadlineTimesOutAndCanBeCleared) {
  auto p = std::make_shared<Pipe>();
  ASSERT_FALSE(p->SetReadDeadline(RuntimeNow() + 50ms));
  auto t0 = RuntimeNow();
  auto r = RunTask(ReadSome(p, 4));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_GE(RuntimeNow() - t0, 45ms);
  EXPECT_LT(RuntimeNow() - t0, 1s);
  ASSERT_FALSE(p->SetReadDeadline(kNoDeadline));
  auto again = Start(ReadSome(p, 4));
  RunTask(Sleep(80ms));  // Fixed wait: past the cleared deadline; a read it wrongly ends gives no event
  EXPECT_FALSE(again->TryRecv()) << "a cleared deadline still ended the read";
  EXPECT_EQ(*RunTask(WriteText(p, "ok")), 2u);
  EXPECT_EQ(**RunTask(again->Recv(RuntimeNow() + 2s)), "ok");
}

TEST(AnyTLSPipe, PassedWriteDeadlineFailsAtOnce) {
  auto p = std::make_shared<Pipe>();
  ASSERT_FALSE(p->SetWriteDeadline(RuntimeNow() - 1ms));
  auto r = RunTask(WriteText(p, "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
}

TEST(AnyTLSPipe, DeadlinesRefusedAfterEitherEndClosed) {
  auto a = std::make_shared<Pipe>();
  a->CloseRead();
  EXPECT_EQ(a->SetReadDeadline(RuntimeNow()), errors::ClosedPipe());
  auto b = std::make_shared<Pipe>();
  b->CloseWrite();
  EXPECT_EQ(b->SetWriteDeadline(RuntimeNow()), errors::ClosedPipe());
}

}  // namespace
}  // namespace harlix::transport::anytls
