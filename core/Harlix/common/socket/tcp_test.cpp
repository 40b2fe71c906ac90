#include "Harlix/common/socket/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/socket_testing.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"

namespace harlix::common::socket {
namespace {

using namespace std::chrono_literals;
using harlix::testing::LetQueuedTasksRun;

// A connected pair over loopback: `client` dialled, `server` accepted.
struct Pair {
  std::unique_ptr<TcpListener> ln;
  std::shared_ptr<TcpConn> client, server;
};

Task<Pair> MakePair(const char* at) {
  Pair p;
  auto ln = TcpListener::Listen(*netip::AddrPort::Parse(at));
  EXPECT_TRUE(ln.has_value()) << ln.error().Text();
  p.ln = std::move(*ln);
  // Named, not temporaries in the awaited call (see core/README.md on GCC 12).
  netip::AddrPort to = p.ln->Addr().AddrPort();
  auto c = co_await DialTcp(Context::Background(), to);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  auto s = co_await p.ln->Accept();
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  if (c && s) {
    p.client = *c;
    p.server = *s;
    // A safety net: no case may wait for ever.
    p.client->SetDeadline(Clock::now() + 10s);
    p.server->SetDeadline(Clock::now() + 10s);
  }
  co_return p;
}

void SetSockInt(int fd, int level, int opt, int v) { ::setsockopt(fd, level, opt, &v, sizeof(v)); }

// Waits (10 s at most) until the kernel holds something to read on `c`
// (bytes or the end), then lets the worker's loop look at the socket once
// while no read waits on it.
Task<void> UntilLoopSawReadable(TcpConn& c) {
  const auto until = Clock::now() + 10s;
  for (;;) {
    ::pollfd pfd{c.NativeHandle(), POLLIN, 0};
    if (::poll(&pfd, 1, 0) == 1 || Clock::now() >= until) break;
    co_await Yield();
  }
  co_await LetQueuedTasksRun();
}

struct StreamCase {
  const char* name;
  std::function<Task<void>(Pair&)> body;
};

const StreamCase kStreamCases[] = {
    {"deadline in the past fails at once and keeps failing until moved",
     [](Pair& p) -> Task<void> {
       p.client->SetReadDeadline(Clock::now() - 1s);
       co_await WriteText(*p.server, "x");
       std::byte b[4];
       auto start = Clock::now();
       ExpectError(co_await p.client->Read(b), errors::Timeout());
       ExpectError(co_await p.client->Read(b), errors::Timeout());
       EXPECT_LT(Clock::now() - start, 1s);
       p.client->SetReadDeadline(kNoDeadline);
       EXPECT_EQ(co_await ReadText(*p.client, 1), "x");
     }},
    {"deadline moved later while a read waits",
     [](Pair& p) -> Task<void> {
       auto start = Clock::now();
       p.client->SetReadDeadline(start + 100ms);
       Background read(ReadOnce(p.client));
       co_await LetQueuedTasksRun();  // the read waits for the socket
       p.client->SetReadDeadline(start + 600ms);
       ExpectError(co_await read.Wait(), errors::Timeout());
       EXPECT_GE(Clock::now() - start, 550ms);
     }},
    {"deadline moved earlier while a read waits",
     [](Pair& p) -> Task<void> {
       auto start = Clock::now();
       p.client->SetReadDeadline(start + 8s);
       Background read(ReadOnce(p.client));
       co_await LetQueuedTasksRun();  // the read waits for the socket
       p.client->SetReadDeadline(Clock::now() + 50ms);
       ExpectError(co_await read.Wait(), errors::Timeout());
       EXPECT_LT(Clock::now() - start, 4s);
     }},
    {"deadline cleared while a read waits",
     [](Pair& p) -> Task<void> {
       p.client->SetReadDeadline(Clock::now() + 100ms);
       Background read(ReadOnce(p.client));
       co_await LetQueuedTasksRun();  // the read waits for the socket
       p.client->SetReadDeadline(kNoDeadline);
       // Fixed wait: past the cleared deadline's time, which must no longer end the read.
       co_await Sleep(300ms);
       co_await WriteText(*p.server, "late");
       auto n = co_await read.Wait();
       EXPECT_TRUE(n.has_value()) << n.error().Text();
     }},
    {"close during a read wakes it with the closed error",
     [](Pair& p) -> Task<void> {
       Background read(ReadOnce(p.client));
       co_await LetQueuedTasksRun();  // the read waits for the socket
       EXPECT_TRUE(p.client->Close().IsNil());
       ExpectError(co_await read.Wait(), errors::Closed());
       EXPECT_EQ(p.client->Close(), errors::Closed());
       std::byte b[1];
       ExpectError(co_await p.client->Read(b), errors::Closed());
       ExpectError(co_await p.client->Write(b), errors::Closed());
       ExpectError(co_await p.client->Read({}), errors::Closed());
     }},
    {"close during a write blocked on a full send buffer",
     [](Pair& p) -> Task<void> {
       SetSockInt(p.client->NativeHandle(), SOL_SOCKET, SO_SNDBUF, 4096);
       SetSockInt(p.server->NativeHandle(), SOL_SOCKET, SO_RCVBUF, 4096);
       Background write(WriteBig(p.client, 32 << 20));
       co_await LetQueuedTasksRun();  // the write fills the buffers and waits
       EXPECT_TRUE(p.client->Close().IsNil());
       ExpectError(co_await write.Wait(), errors::Closed());
     }},
    {"write deadline ends a write blocked on a full send buffer",
     [](Pair& p) -> Task<void> {
       SetSockInt(p.client->NativeHandle(), SOL_SOCKET, SO_SNDBUF, 4096);
       SetSockInt(p.server->NativeHandle(), SOL_SOCKET, SO_RCVBUF, 4096);
       p.client->SetWriteDeadline(Clock::now() + 150ms);
       ExpectError(co_await WriteBig(p.client, 32 << 20), errors::Timeout());
       // The read side keeps its own deadline.
       co_await WriteText(*p.server, "r");
       EXPECT_EQ(co_await ReadText(*p.client, 1), "r");
     }},
    {"half-close is end of stream for the peer, which can still answer",
     [](Pair& p) -> Task<void> {
       co_await WriteText(*p.client, "req");
       EXPECT_TRUE(p.client->CloseWrite().IsNil());
       EXPECT_EQ(co_await ReadText(*p.server, 3), "req");
       std::byte b[8];
       ExpectError(co_await p.server->Read(b), errors::EndOfStream());
       co_await WriteText(*p.server, "resp");
       EXPECT_EQ(co_await ReadText(*p.client, 4), "resp");
     }},
    {"zero-length read and write return 0 at once",
     [](Pair& p) -> Task<void> {
       auto start = Clock::now();
       auto r = co_await p.client->Read({});
       auto w = co_await p.client->Write({});
       EXPECT_EQ(r.value_or(99), 0u);
       EXPECT_EQ(w.value_or(99), 0u);
       EXPECT_LT(Clock::now() - start, 1s);
     }},
    {"peer reset gives a reset error",
     [](Pair& p) -> Task<void> {
       ::linger lg{1, 0};
       ::setsockopt(p.server->NativeHandle(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
       p.server->Close();
       std::byte b[8];
       auto n = co_await p.client->Read(b);
       EXPECT_FALSE(n.has_value());
       if (!n) {
         EXPECT_TRUE(n.error().Is(ErrorKind::kReset)) << n.error().Text();
       }
     }},
    // A read that empties the socket leaves the next one to the loop's
    // readiness; bytes that come meanwhile must never be left unread.
    {"bytes that come after a read emptied the socket, while nothing waits, are read",
     [](Pair& p) -> Task<void> {
       co_await WriteText(*p.server, "a");
       std::byte b[8];
       EXPECT_EQ((co_await p.client->Read(b)).value_or(0), 1u);  // short: the socket is empty now
       co_await WriteText(*p.server, "b");
       co_await UntilLoopSawReadable(*p.client);  // the loop sees the bytes come while no read waits
       auto start = Clock::now();
       EXPECT_EQ(co_await ReadText(*p.client, 1), "b");
       EXPECT_LT(Clock::now() - start, 1s);
     }},
    {"bytes that come right after a read emptied the socket are read",
     [](Pair& p) -> Task<void> {
       co_await WriteText(*p.server, "a");
       std::byte b[8];
       EXPECT_EQ((co_await p.client->Read(b)).value_or(0), 1u);
       co_await WriteText(*p.server, "b");
       auto start = Clock::now();
       EXPECT_EQ(co_await ReadText(*p.client, 1), "b");
       EXPECT_LT(Clock::now() - start, 1s);
     }},
    {"the end that came with the last bytes is read after them",
     [](Pair& p) -> Task<void> {
       co_await WriteText(*p.server, "last");
       p.server->Close();
       co_await UntilLoopSawReadable(*p.client);  // bytes and end have come, and the loop has seen them
       std::byte b[8];
       EXPECT_EQ((co_await p.client->Read(b)).value_or(0), 4u);  // short: stopped at the end
       auto start = Clock::now();
       ExpectError(co_await p.client->Read(b), errors::EndOfStream());
       EXPECT_LT(Clock::now() - start, 1s);
     }},
    {"a read that timed out on an empty socket leaves later bytes readable",
     [](Pair& p) -> Task<void> {
       p.client->SetReadDeadline(Clock::now() + 50ms);
       std::byte b[8];
       ExpectError(co_await p.client->Read(b), errors::Timeout());
       p.client->SetReadDeadline(Clock::now() + 10s);
       co_await WriteText(*p.server, "c");
       co_await UntilLoopSawReadable(*p.client);
       auto start = Clock::now();
       auto data = co_await p.client->WaitData(true);
       EXPECT_TRUE(data.value_or(false));
       EXPECT_EQ(co_await ReadText(*p.client, 1), "c");
       EXPECT_LT(Clock::now() - start, 1s);
     }},
    {"peer close is end of stream",
     [](Pair& p) -> Task<void> {
       co_await WriteText(*p.server, "bye");
       p.server->Close();
       EXPECT_EQ(co_await ReadText(*p.client, 3), "bye");
       std::byte b[8];
       ExpectError(co_await p.client->Read(b), errors::EndOfStream());
     }},
};

TEST(TcpConn, Conformance) {
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    testing::RunTask([](const StreamCase& c) -> Task<void> {
      Pair p = co_await MakePair("127.0.0.1:0");
      if (p.client && p.server) co_await c.body(p);
    }(c));
  }
}

TEST(TcpConn, CarriesBytesBothWaysAtOnce) {
  // Each side writes 4 MiB while reading the other's 4 MiB, so reads and
  // writes of one connection are pending at the same time.
  for (const char* at : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(at);
    testing::RunTask([](const char* at) -> Task<void> {
      Pair p = co_await MakePair(at);
      if (!p.client) co_return;
      EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
      EXPECT_EQ(p.server->LocalAddr(), p.ln->Addr());
      EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
      constexpr size_t kSize = 4 << 20;
      Background<Result<size_t>> w1(WritePattern(p.client, kSize, 1)), w2(WritePattern(p.server, kSize, 2));
      Background<Result<size_t>> r1(ReadPattern(p.server, kSize, 1)), r2(ReadPattern(p.client, kSize, 2));
      for (auto* b : {&w1, &w2, &r1, &r2}) {
        auto n = co_await b->Wait();
        EXPECT_EQ(n.value_or(0), kSize) << (n ? "" : n.error().Text());
      }
    }(at));
  }
}

// An accepted connection's local end is where the client arrived: the
// listener's own address when it is bound to one, the address the client
// dialled when the listener takes every address of its family.
TEST(TcpConn, AcceptedLocalEndIsWhereTheClientArrived) {
  struct Case {
    const char* listen;
    const char* dial;  // host the client dials, on the listener's port
  };
  for (const Case& c : {Case{"127.0.0.1:0", "127.0.0.1"}, Case{"0.0.0.0:0", "127.0.0.1"}, Case{"[::1]:0", "::1"},
                        Case{"[::]:0", "::1"}}) {
    SCOPED_TRACE(c.listen);
    testing::RunTask([](Case c) -> Task<void> {
      auto ln = TcpListener::Listen(*netip::AddrPort::Parse(c.listen));
      if (!ln) {
        ADD_FAILURE() << ln.error().Text();
        co_return;
      }
      const netip::AddrPort to(*netip::Addr::Parse(c.dial), (*ln)->Addr().Port());
      auto client = co_await DialTcp(Context::Background(), to);
      auto server = co_await (*ln)->Accept();
      if (!client || !server) {
        ADD_FAILURE() << "no connection";
        co_return;
      }
      EXPECT_EQ((*server)->LocalAddr().AddrPort(), to);
      EXPECT_EQ((*server)->LocalAddr(), (*client)->RemoteAddr());
    }(c));
  }
}

// Programs the engine starts must not inherit its sockets.
TEST(Sockets, AreClosedOnExec) {
  auto on_exec_closed = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
  testing::RunTask([](auto closed) -> Task<void> {
    Pair p = co_await MakePair("127.0.0.1:0");
    if (!p.client) co_return;
    EXPECT_TRUE(closed(p.ln->NativeHandle()));
    EXPECT_TRUE(closed(p.server->NativeHandle()));
    EXPECT_TRUE(closed(p.client->NativeHandle()));
  }(on_exec_closed));
  auto udp = ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(udp.has_value());
  EXPECT_TRUE(on_exec_closed((*udp)->NativeHandle()));
}

// Small records go out at once on every TCP connection the engine holds,
// however it came to hold it: dialled, accepted, or adopted from the dialer
// (a socket it connected itself) or from outside.
TEST(Sockets, SendSmallWritesWithoutWaiting) {
  auto no_delay = [](int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v != 0;
  };
  testing::RunTask([](auto no_delay) -> Task<void> {
    Pair p = co_await MakePair("127.0.0.1:0");
    if (!p.client) co_return;
    EXPECT_TRUE(no_delay(p.client->NativeHandle())) << "dialled";
    EXPECT_TRUE(no_delay(p.server->NativeHandle())) << "accepted";
    // Sockets connected outside TcpConn, Nagle still on when adopted.
    for (bool from_fd : {false, true}) {
      SCOPED_TRACE(from_fd ? "FromFd" : "FromConnected");
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(p.ln->Addr().Port());
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
      EXPECT_TRUE(connected);
      EXPECT_FALSE(no_delay(fd));
      if (!connected) co_return;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      auto adopted = from_fd ? TcpConn::FromFd(fd) : TcpConn::FromConnected(fd, p.ln->Addr().AddrPort());
      EXPECT_TRUE(adopted.has_value());
      if (adopted) {
        EXPECT_TRUE(no_delay((*adopted)->NativeHandle()));
      }
      auto accepted = co_await p.ln->Accept();
      if (accepted) {
        EXPECT_TRUE(no_delay((*accepted)->NativeHandle()));
      }
    }
  }(no_delay));
}

TEST(TcpListener, CloseWakesAPendingAcceptAndFreesThePort) {
  testing::RunTask([]() -> Task<void> {
    auto ln = TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
    if (!ln) co_return;
    auto& l = **ln;
    Background<Result<std::shared_ptr<TcpConn>>> accept(
        [](TcpListener& l) -> Task<Result<std::shared_ptr<TcpConn>>> { co_return co_await l.Accept(); }(l));
    co_await LetQueuedTasksRun();  // the accept waits
    EXPECT_TRUE(l.Close().IsNil());
    ExpectError(co_await accept.Wait(), errors::Closed());
    ExpectError(co_await l.Accept(), errors::Closed());
    // The port is free as soon as Close returns (a reload binds it again).
    auto again = TcpListener::Listen(l.Addr().AddrPort());
    EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().Text());
  }());
}

// A socket the engine connected itself is taken to be empty, so its first
// read waits for the loop; bytes its peer sent first, before or after the
// socket was adopted, still reach that read.
TEST(TcpConn, FirstReadOfAnAdoptedSocketGetsWhatThePeerSentFirst) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "sent before adoption" : "sent after adoption, while nothing waits");
    testing::RunTask([](bool before) -> Task<void> {
      auto ln = TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
      if (!ln) co_return;
      const netip::AddrPort to = (*ln)->Addr().AddrPort();
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(to.port());
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      auto server = co_await (*ln)->Accept();
      if (!server) co_return;
      if (before) co_await WriteText(**server, "banner");
      auto conn = TcpConn::FromConnected(fd, to);
      if (!conn) co_return;
      (*conn)->SetDeadline(Clock::now() + 10s);
      if (!before) {
        co_await WriteText(**server, "banner");
        co_await UntilLoopSawReadable(**conn);
      }
      auto start = Clock::now();
      EXPECT_EQ(co_await ReadText(**conn, 6), "banner");
      EXPECT_LT(Clock::now() - start, 1s);
    }(before));
  }
}

TEST(TcpConn, AdoptsOnlyAConnectedTcpDescriptor) {
  testing::RunTask([]() -> Task<void> {
    Pair p = co_await MakePair("127.0.0.1:0");
    if (!p.client) co_return;
    // A second descriptor of the server's socket, adopted as a new TcpConn.
    auto adopted = TcpConn::FromFd(::dup(p.server->NativeHandle()));
    EXPECT_TRUE(adopted.has_value());
    if (!adopted) co_return;
    EXPECT_EQ((*adopted)->RemoteAddr(), p.client->LocalAddr());
    co_await WriteText(*p.client, "hi");
    EXPECT_EQ(co_await ReadText(**adopted, 2), "hi");

    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    auto refused = TcpConn::FromFd(pair[0]);
    EXPECT_FALSE(refused.has_value());
    ::close(pair[0]);
    ::close(pair[1]);
  }());
}

TEST(DialTcp, FailsForRefusedAndForDoneContext) {
  testing::RunTask([]() -> Task<void> {
    // A port held by a socket that is bound but not listening: connects to it
    // are refused, and no other socket can take it meanwhile.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ::bind(holder, reinterpret_cast<sockaddr*>(&sin), len);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&sin), &len);
    netip::AddrPort free_port(*netip::Addr::Parse("127.0.0.1"), ntohs(sin.sin_port));
    auto refused = co_await DialTcp(Context::Background(), free_port);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_TRUE(refused.error().Is(ErrorKind::kRefused)) << refused.error().Text();
    }

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    ExpectError(co_await DialTcp(ctx, free_port), errors::Canceled());
    ::close(holder);
  }());
}

TEST(DialTcp, GivesUpWhenTheContextEndsDuringConnect) {
  // A listener whose accept queue is full drops new SYNs, so a connect to it
  // stays pending until the context ends it.
  struct Case {
    const char* name;
    bool by_deadline;  // else by cancel
    const Error& want;
  };
  const Case cases[] = {
      {"deadline", true, errors::DeadlineExceeded()},
      {"cancel", false, errors::Canceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunTask([](const Case& c) -> Task<void> {
      auto ln = TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
      if (!ln) co_return;
      ::listen((*ln)->NativeHandle(), 0);
      std::vector<std::shared_ptr<TcpConn>> queued;
      for (int i = 0; i < 8; ++i) {
        auto [ctx, cancel] = c.by_deadline ? Context::WithTimeout(Context::Background(), 300ms)
                                           : Context::WithCancel(Context::Background());
        if (!c.by_deadline) {
          // Runs on this worker once the dial below waits for its connect.
          harlix::testing::Spawn([](CancelFunc cancel) -> Task<void> {
            co_await LetQueuedTasksRun();
            cancel();
          }(cancel));
        }
        auto start = Clock::now();
        netip::AddrPort to = (*ln)->Addr().AddrPort();
        auto conn = co_await DialTcp(ctx, to);
        cancel();
        if (conn) {
          queued.push_back(*conn);
          continue;
        }
        EXPECT_TRUE(conn.error().Is(c.want)) << conn.error().Text();
        EXPECT_LT(Clock::now() - start, 5s);
        co_return;
      }
      ADD_FAILURE() << "every connect was accepted into the queue";
    }(c));
  }
}

}  // namespace
}  // namespace harlix::common::socket
