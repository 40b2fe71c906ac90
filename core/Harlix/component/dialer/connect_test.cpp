// The platform dial while the connect is still under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::dialer {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

// A loopback listener that never accepts, with its queue filled: further
// SYNs are dropped, so a connect to it stays under way.
struct FullListener {
  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), len);
    ::listen(fd, 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    for (int i = 0; i < 16 && !full; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sin), len);
      fillers.push_back(c);
      pollfd p{c, POLLOUT, 0};
      full = ::poll(&p, 1, 200) == 0;
    }
  }
  ~FullListener() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  int fd;
  std::string address;
  std::vector<int> fillers;
  bool full = false;
};

// Ending the context ends a connect that is under way, whichever way it ends
// and also when it had ended before the dial began.
TEST(PlatformDial, EndingTheContextEndsAPendingConnect) {
  FullListener l;
  if (!l.full) GTEST_SKIP() << "the loopback listener's queue did not fill";
  struct Case {
    std::string name;
    Duration cancel_after;  // negative: cancelled before the dial
    Duration timeout;
    ErrorKind want;
  } cases[] = {
      {"cancelled", 100ms, 10s, ErrorKind::kCanceled},
      {"deadline", 10s, 100ms, ErrorKind::kDeadlineExceeded},
      {"cancelled first", -1ms, 10s, ErrorKind::kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.timeout);
    if (c.cancel_after < Duration::zero()) cancel();
    auto start = Clock::now();
    auto got =
        RunTask([](ContextPtr ctx, CancelFunc cancel, Duration after, std::string to) -> Task<Result<NetConnPtr>> {
          if (after >= Duration::zero()) {
            harlix::testing::Spawn([](CancelFunc cancel, Duration after) -> Task<void> {
              co_await Sleep(after);
              cancel();
            }(cancel, after));
          }
          co_return co_await DialContext(ctx, "tcp", to);
        }(ctx, cancel, c.cancel_after, l.address));
    auto took = Clock::now() - start;
    ASSERT_FALSE(got) << "connected to a full queue";
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().Text();
    EXPECT_LT(took, 2s);
    cancel();
  }
}

// A connect still under way when the dial starts waiting ends connected once
// the listener makes room: the wait for writability and the socket's own
// report of the outcome (SO_ERROR) tell it, and the bytes written then reach
// the peer that accepted them.
TEST(PlatformDial, AConnectThatFinishesLaterIsWaitedFor) {
  FullListener l;
  if (!l.full) GTEST_SKIP() << "the loopback listener's queue did not fill";
  auto got = RunTask([](FullListener& l) -> Task<Result<NetConnPtr>> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    // Once the dial waits, the fillers go and the listener takes what was
    // queued; the kernel then answers the dial's next SYN.
    harlix::testing::Spawn([](FullListener& l) -> Task<void> {
      co_await Sleep(100ms);
      for (int c : l.fillers) ::close(c);
      l.fillers.clear();
      ::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK);
      for (int c; (c = ::accept(l.fd, nullptr, nullptr)) >= 0;) ::close(c);
    }(l));
    auto conn = co_await DialContext(ctx, "tcp", l.address);
    cancel();
    co_return conn;
  }(l));
  ASSERT_TRUE(got) << got.error().Text();
  const char ping[] = "ping";
  ASSERT_TRUE(RunTask((*got)->Write(std::as_bytes(std::span(ping, 4)))));
  // The dial's own connection among those the listener now holds.
  const std::string local = (*got)->LocalAddr().String();
  int peer = -1;
  for (int i = 0; i < 8 && peer < 0; ++i) {
    pollfd p{l.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int c = ::accept(l.fd, reinterpret_cast<sockaddr*>(&from), &len);
    if (c < 0) continue;
    if ("127.0.0.1:" + std::to_string(ntohs(from.sin_port)) == local) {
      peer = c;
    } else {
      ::close(c);
    }
  }
  ASSERT_GE(peer, 0) << "the dial's connection never reached the listener";
  char back[4] = {};
  EXPECT_EQ(::recv(peer, back, sizeof back, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(back, 4), "ping");
  ::close(peer);
  (*got)->Close();
}

}  // namespace
}  // namespace harlix::component::dialer
