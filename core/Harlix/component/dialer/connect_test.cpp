// The platform dial while the connect is still under way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace harlix::component::dialer
