// Closing a socket from a thread other than its worker: the kernel socket is
// gone when Close returns, the descriptor's number stays taken until the
// worker has closed it, and the worker ends the pending operation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

#include "Harlix/common/socket/socket_testing.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"

namespace harlix::common::socket {
namespace {

using namespace std::chrono_literals;

// How an operation started on a worker ended.
struct Pending {
  std::atomic<bool> started{false}, done{false};
  Error err;  // written before done
};

// Starts `op` on worker `w` and returns once it runs there; its operation is
// waiting by the time anything posted later runs on that worker.
template <class R>
std::shared_ptr<Pending> StartOn(int w, Task<R> op) {
  auto p = std::make_shared<Pending>();
  harlix::testing::SpawnOn(w, [](std::shared_ptr<Pending> p, Task<R> op) -> Task<void> {
    p->started = true;
    auto r = co_await std::move(op);
    p->err = r ? Error() : r.error();
    p->done = true;
  }(p, std::move(op)));
  EXPECT_TRUE(Eventually([&] { return p->started.load(); }, 5000ms));
  return p;
}

Task<Result<size_t>> ReadDatagram(std::shared_ptr<UdpConn> u) {
  std::byte b[64];
  auto r = co_await u->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  co_return r->first;
}

// A blocking loopback client of `port`: the descriptor, or -1 when refused.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket owned by one worker with an operation waiting on it there.
struct Subject {
  int fd = -1;
  std::function<Error()> close;
  // Checks, while the owner cannot run, that the kernel socket is gone.
  std::function<void()> expect_released;
  std::shared_ptr<Pending> pending;
  std::function<void()> cleanup;
};

struct Case {
  const char* name;
  std::function<Subject(int worker)> make;
};

const Case kCases[] = {
    {"listener with a pending accept",
     [](int w) {
       std::shared_ptr<TcpListener> ln =
           TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"), {.worker = w}).value();
       const netip::AddrPort at = ln->Addr().AddrPort();
       Subject s;
       s.fd = ln->NativeHandle();
       s.close = [ln] { return ln->Close(); };
       s.expect_released = [at] {
         const int c = Connect(at.port());
         EXPECT_EQ(c, -1) << "still accepting";
         if (c >= 0) ::close(c);
         auto again = TcpListener::Listen(at);
         EXPECT_TRUE(again.has_value()) << "port still held: " << (again ? "" : again.error().Text());
       };
       s.pending = StartOn(w, ln->Accept());
       return s;
     }},
    {"datagram socket with a pending read",
     [](int w) {
       std::shared_ptr<UdpConn> u = ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"), {.worker = w}).value();
       const netip::AddrPort at = u->LocalAddr().AddrPort();
       Subject s;
       s.fd = u->NativeHandle();
       s.close = [u] { return u->Close(); };
       s.expect_released = [at] {
         Error err = CheckAddressFree(at, SOCK_DGRAM);
         EXPECT_TRUE(err.IsNil()) << "port still held: " << err.Text();
       };
       s.pending = StartOn(w, ReadDatagram(u));
       return s;
     }},
    {"connection with a pending read",
     [](int w) {
       auto ln = TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0")).value();
       const int client = Connect(ln->Addr().AddrPort().port());
       // Served by worker w whichever worker accepts it.
       std::shared_ptr<TcpConn> c = testing::RunTask(ln->Accept(w)).value();
       Subject s;
       s.fd = c->NativeHandle();
       s.close = [c] { return c->Close(); };
       s.expect_released = [client] {
         char b[4];
         EXPECT_EQ(::recv(client, b, sizeof b, 0), 0) << "the peer did not see the close";
       };
       s.cleanup = [client] { ::close(client); };
       s.pending = StartOn(w, ReadOnce(c));
       return s;
     }},
};

TEST(IoCore, ACloseFromAnotherThreadReleasesTheSocketAtOnceAndTheOwnerEndsItsOperation) {
  const int w = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Subject s = c.make(w);
    ASSERT_GE(s.fd, 0);
    {
      BusyWorker busy(w);
      EXPECT_TRUE(s.close().IsNil());
      EXPECT_TRUE(s.close().Is(errors::Closed()));
      // The number is still taken, and by no socket: code on the owner that
      // holds it can never reach a socket that was handed the number anew.
      EXPECT_NE(::fcntl(s.fd, F_GETFD), -1) << "the number was given up before the owner closed it";
      int type = 0;
      socklen_t len = sizeof type;
      EXPECT_NE(::getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &type, &len), 0) << "the number still reaches the socket";
      s.expect_released();
      EXPECT_FALSE(s.pending->done.load());
    }
    ASSERT_TRUE(Eventually([&] { return s.pending->done.load(); }, 5000ms)) << "the pending operation never ended";
    EXPECT_TRUE(s.pending->err.Is(errors::Closed())) << s.pending->err.Text();
    // The owner closed the placeholder before it ended the operation.
    errno = 0;
    EXPECT_EQ(::fcntl(s.fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    if (s.cleanup) s.cleanup();
  }
}

// On its own worker Close acts at once, as before: nothing is left to post.
TEST(IoCore, ACloseOnTheOwnerClosesTheDescriptorAtOnce) {
  testing::RunTask([]() -> Task<void> {
    auto ln = TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
    if (!ln) co_return;
    const int fd = (*ln)->NativeHandle();
    EXPECT_TRUE((*ln)->Close().IsNil());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    co_await (*ln)->WaitClosed();
  }());
}

}  // namespace
}  // namespace harlix::common::socket
