/*
 * Tests the stream decorators over an in-memory pipe: buffered, cached, early-answer and
 * reference-holding wrappers, and the search for an owed handshake. `b` is the end that gets
 * wrapped and `a` plays the peer. A pipe write waits for its reader, so the peer's writes are
 * started as separate tasks before the test body reads. For the buffered and cached wrappers the
 * recurring question is where held bytes sit: they must come out before anything from the inner
 * connection, and ReaderReplaceable may turn true only once none are left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/common/net/buffer_io.h"
#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/net/early_conn.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/testing/testing.h"

namespace harlix::net {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }
std::vector<std::byte> Vec(const std::string& s) {
  auto b = Bytes(s);
  return {b.begin(), b.end()};
}
std::string Str(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The write cannot end before someone reads, so it runs as its own task; connection and text move
// into the coroutine frame and stay alive there until it ends.
void WriteSoon(NetConnPtr c, std::string s) {
  harlix::testing::Spawn(
      [](NetConnPtr c, std::string s) -> Task<void> { (void)co_await c->Write(Bytes(s)); }(std::move(c), std::move(s)));
}

// Makes a single read, so the text is shorter than `n` when less is at hand. A failure comes back
// as text, which lets one comparison cover both outcomes.
std::string ReadText(NetConn& c, size_t n) {
  std::vector<std::byte> buf(n);
  auto r = RunTask(c.Read(buf));
  if (!r) return "error: " + r.error().Text();
  return Str(std::span(buf).first(*r));
}

TEST(BufferedConn, NewBufferedConnWrapsOnce) {
  auto [a, b] = deadline::Pipe();
  auto first = NewBufferedConn(b);
  EXPECT_FALSE(first->Peeked());
  EXPECT_EQ(NewBufferedConn(first), first);
  EXPECT_EQ(first->Upstream(), b);
}

TEST(BufferedConn, WarpConnWithBioReaderPutsHeldBytesFirst) {
  auto [a, b] = deadline::Pipe();
  EXPECT_EQ(WarpConnWithBioReader(b, nullptr), b);
  auto empty = std::make_shared<BufferedReader>(b);
  EXPECT_EQ(WarpConnWithBioReader(b, empty), b);

  auto reader = std::make_shared<BufferedReader>(b);
  WriteSoon(a, "0123456789");
  ASSERT_TRUE(RunTask(reader->Peek(10)).has_value());
  auto warped = WarpConnWithBioReader(b, reader);
  ASSERT_NE(warped, b);
  EXPECT_TRUE(dynamic_cast<BufferedConn&>(*warped).Peeked());
  EXPECT_EQ(WarpConnWithBioReader(warped, reader), warped) << "same reader: no second layer";
  WriteSoon(a, "after");
  // Room for 64 bytes still yields ten: held bytes are returned alone, without joining them to
  // what the inner connection offers next.
  EXPECT_EQ(ReadText(*warped, 64), "0123456789");
  EXPECT_EQ(ReadText(*warped, 64), "after");
}

TEST(BufferedConn, PeekWaitsForDataOrTheDeadlineAndMarksPeeked) {
  struct Case {
    const char* name;
    bool send;
    Duration deadline;  // generous where the byte must win under a loaded machine
    std::string want;
  };
  for (const Case& c :
       {Case{"byte arrives", true, 5s, "x"}, Case{"deadline passes", false, 50ms, "read pipe: i/o timeout"}}) {
    SCOPED_TRACE(c.name);
    auto [a, b] = deadline::Pipe();
    auto conn = NewBufferedConn(b);
    ASSERT_FALSE(b->SetReadDeadline(Clock::now() + c.deadline));
    if (c.send) WriteSoon(a, "x");
    auto got = RunTask(conn->Peek(1));
    // The mark records that a peek was made, not that it found data: it is set in the time-out
    // case too.
    EXPECT_TRUE(conn->Peeked());
    EXPECT_EQ(got ? Str(*got) : got.error().Text(), c.want);
    conn->ResetPeeked();
    EXPECT_FALSE(conn->Peeked());
  }
}

TEST(BufferedConn, AppendDataRefusesWhatDoesNotFitAndCompactsWhenNeeded) {
  struct Case {
    const char* name;
    size_t sent, consumed, append;
    bool ok;
  };
  // With room for 4,096 bytes, 4000 + 100 is too much. In the second case 4050 bytes were filled
  // and 4000 read, so only 46 are free behind the 50 unread ones; the append fits once these move
  // to the front.
  const Case cases[] = {
      {"4000 unread, 100 more", 4000, 0, 100, false},
      {"50 unread at the tail, 50 more", 4050, 4000, 50, true},
      {"empty buffer, whole size", 0, 0, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = deadline::Pipe();
    auto conn = NewBufferedConn(b);
    std::string sent(c.sent, 's');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    if (c.sent > 0) {
      WriteSoon(a, sent);
      ASSERT_TRUE(RunTask(conn->Peek(c.sent)).has_value());
      ASSERT_EQ(ReadText(*conn, c.consumed == 0 ? 0 : c.consumed).size(), c.consumed);
    }
    std::string extra(c.append, 'Z');
    EXPECT_EQ(conn->AppendData(Bytes(extra)), c.ok);
    // A refused append must leave the unread bytes as they were; a partial copy would show up in
    // the count or the text.
    std::string want = sent.substr(c.consumed) + (c.ok ? extra : "");
    EXPECT_EQ(conn->Buffered(), want.size());
    if (!want.empty()) {
      EXPECT_EQ(Str(conn->ReadCached()), want);
    }
  }
}

TEST(BufferedConn, ReadCachedHandsOverHeldBytesThenDropsTheReader) {
  auto [a, b] = deadline::Pipe();
  auto conn = NewBufferedConn(b);
  WriteSoon(a, "1234567");
  ASSERT_TRUE(RunTask(conn->Peek(7)).has_value());
  EXPECT_FALSE(conn->ReaderReplaceable());
  EXPECT_EQ(Str(conn->ReadCached()), "1234567");
  // Taking the held bytes leaves nothing to skip, so a copier may now read beneath the wrapper.
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->ReadCached().empty());
  EXPECT_EQ(conn->Reader(), nullptr);
  WriteSoon(a, "direct");
  // Three of the six bytes are read through the wrapper and the rest straight from `b`: nothing
  // was read ahead, otherwise `b` would no longer offer "ect".
  EXPECT_EQ(ReadText(*conn, 3), "dir") << "reads go to the inner connection";
  EXPECT_EQ(ReadText(*b, 16), "ect");
}

TEST(BufferedConn, UnreadBytePushesBackOnlyTheLastReadByte) {
  auto [a, b] = deadline::Pipe();
  auto conn = NewBufferedConn(b);
  WriteSoon(a, "ab");
  auto x = RunTask(conn->ReadByte());
  ASSERT_TRUE(x.has_value());
  EXPECT_FALSE(conn->UnreadByte());
  // One byte was read, so only one can go back; the second call fails and leaves the first
  // push-back intact.
  EXPECT_EQ(conn->UnreadByte(), BufferedReader::ErrInvalidUnreadByte());
  EXPECT_EQ(ReadText(*conn, 8), "ab");
}

TEST(BufferedConn, UnreadByteAfterAReadPastTheBufferGivesThatByteFirst) {
  // A read at least as large as the buffer goes straight to the connection,
  // so the buffer may never have held anything when the byte comes back.
  auto [a, b] = deadline::Pipe();
  auto conn = NewBufferedConn(b);
  WriteSoon(a, "xyz");
  std::vector<std::byte> big(BufferedReader::kDefaultSize);
  auto n = RunTask(conn->Read(big));
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 3u);
  EXPECT_FALSE(conn->UnreadByte());
  // Only the last of the three bytes is held again. The next read returns that "z" alone, although
  // "!" is on its way.
  EXPECT_EQ(conn->Buffered(), 1u);
  WriteSoon(a, "!");
  EXPECT_EQ(ReadText(*conn, 8), "z");
  EXPECT_EQ(ReadText(*conn, 8), "!");
}

// A read into a pooled buffer goes through the decorator like Read: held
// bytes first, appended after what the buffer already holds.
TEST(CachedConn, ReadBufferAppendsHeldBytesFirst) {
  auto [a, b] = deadline::Pipe();
  auto conn = NewCachedConn(b, Vec("held"));
  auto buf = common::pool::Buffer::NewSize(64);
  // Data starts at offset 8; both reads append behind it, so the start must not move.
  buf.Reset(8);
  ASSERT_FALSE(RunTask(ReadBuffer(*conn, buf)));
  WriteSoon(a, "+inner");
  ASSERT_FALSE(RunTask(ReadBuffer(*conn, buf)));
  EXPECT_EQ(Str(buf.Bytes()), "held+inner");
  EXPECT_EQ(buf.Start(), 8u);
  harlix::testing::Spawn([](NetConnPtr a) -> Task<void> {
    std::byte sink[64];
    (void)co_await a->Read(sink);
  }(a));
  EXPECT_FALSE(RunTask(WriteBuffer(*conn, buf)));
}

TEST(CachedConn, CachedBytesComeFirstThenTheInnerConnection) {
  auto [a, b] = deadline::Pipe();
  auto conn = NewCachedConn(b, Vec("abcde"));
  auto& d = dynamic_cast<ConnDecorator&>(*conn);
  EXPECT_EQ(ReadText(*conn, 3), "abc");
  EXPECT_FALSE(d.ReaderReplaceable());
  EXPECT_EQ(Str(d.ReadCached()), "de");
  EXPECT_TRUE(d.ReadCached().empty());
  EXPECT_TRUE(d.ReaderReplaceable());
  WriteSoon(a, "inner");
  EXPECT_EQ(ReadText(*conn, 8), "inner");

  auto again = NewCachedConn(b, Vec("abcde"));
  EXPECT_EQ(ReadText(*again, 3), "abc");
  // Only "de" is left, and the read returns these two bytes rather than wait on the inner
  // connection, where nobody writes.
  EXPECT_EQ(ReadText(*again, 3), "de");
}

TEST(EarlyConn, FailedAnswerIsStickyForReadsAndWritesGoOn) {
  auto [a, b] = deadline::Pipe();
  int runs = 0;
  auto conn = NewEarlyConn(b, [&runs]() -> Task<Error> {
    ++runs;
    co_return Error::New("bad answer");
  });
  EXPECT_FALSE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->ReaderPossiblyReplaceable());
  // The first read runs the check and gets its error; the second gets the stored error without
  // another run.
  EXPECT_EQ(ReadText(*conn, 4), "error: bad answer");
  EXPECT_EQ(ReadText(*conn, 4), "error: bad answer");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(conn->Success());
  EXPECT_FALSE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->ReaderPossiblyReplaceable());
  // The failure blocks reads only; the peer reads here so that the write can end.
  harlix::testing::Spawn([](NetConnPtr a) -> Task<void> {
    std::byte buf[8];
    (void)co_await a->Read(buf);
  }(a));
  EXPECT_TRUE(RunTask(conn->Write(Bytes("req"))).has_value());
}

TEST(EarlyConn, ConcurrentResponsesRunTheCheckOnce) {
  auto [a, b] = deadline::Pipe();
  std::atomic<int> runs{0};
  Event checked;  // the check lasts until every waiter asked for the response
  auto conn = NewEarlyConn(b, [&runs, &checked]() -> Task<Error> {
    ++runs;
    co_await checked.Wait(Clock::now() + 5s);
    co_return Error();
  });
  // Four slots, one per waiter, so no Send has to wait for the receiving loop below, and shared
  // because the waiters may outlive the RunTask call that starts them.
  auto waiters = std::make_shared<Chan<Error>>(4);
  RunTask([](std::shared_ptr<EarlyConn> conn, std::shared_ptr<Chan<Error>> waiters, Event& checked) -> Task<void> {
    for (int i = 0; i < 4; ++i) {
      harlix::testing::Spawn([](std::shared_ptr<EarlyConn> c, std::shared_ptr<Chan<Error>> out) -> Task<void> {
        Error e = co_await c->Response();
        co_await out->Send(e);
      }(conn, waiters));
    }
    co_await harlix::testing::LetQueuedTasksRun();  // all four wait for the one check
    checked.Set();
  }(conn, waiters, checked));
  for (int i = 0; i < 4; ++i) {
    auto e = RunTask(waiters->Recv(Clock::now() + 2s));
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(*e);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(conn->ReaderReplaceable());
}

// A connection that still owes its handshake until its first write.
class Lazy : public PassThroughConn, public HandshakeAware {
 public:
  Lazy(NetConnPtr inner, bool need) : PassThroughConn(std::move(inner)), need_(need) {}
  bool NeedHandshake() const override { return need_; }

 private:
  bool need_;
};

// A decorator that must not be skipped by copiers, yet capability searches
// look beneath it.
class Opaque : public PassThroughConn {
 public:
  using PassThroughConn::PassThroughConn;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
};

TEST(NeedHandshake, CapabilitySearchLooksBeneathEveryDecorator) {
  auto [a, b] = deadline::Pipe();
  struct Case {
    const char* name;
    NetConnPtr conn;
    bool want;
  };
  // False has two sources here: the first chain runs out with no one able to answer, while in the
  // last a connection is found and says it owes nothing.
  const Case cases[] = {
      {"no connection can tell", std::make_shared<Opaque>(b), false},
      {"owes it, beneath an opaque decorator", std::make_shared<Opaque>(std::make_shared<Lazy>(b, true)), true},
      {"done, beneath two decorators",
       std::make_shared<PassThroughConn>(std::make_shared<Opaque>(std::make_shared<Lazy>(b, false))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NeedHandshake(*c.conn), c.want);
  }
}

TEST(RefConn, HoldsItsReferenceForItsLifetime) {
  auto [a, b] = deadline::Pipe();
  auto ref = std::make_shared<int>(7);
  std::weak_ptr<int> weak = ref;
  auto conn = NewRefConn(b, ref);
  // From here the wrapper holds the only strong reference, so the weak pointer tells when it is
  // let go.
  ref.reset();
  EXPECT_FALSE(weak.expired());
  conn.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace harlix::net
