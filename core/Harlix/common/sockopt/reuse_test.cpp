/*
 * Checks the reuse options twice: on a real loopback socket, by reading them back from the kernel,
 * and through a fake setsockopt that records its calls in globals and fails on request.
 */
#include "Harlix/common/sockopt/reuse.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/socket/udp.h"

namespace harlix::common::sockopt {
namespace {

int GetInt(int fd, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  ::getsockopt(fd, SOL_SOCKET, name, &v, &len);
  return v;
}

TEST(UDPReuseaddr, SetsBothOptionsOnASystemSocketOnly) {
  auto udp = socket::ListenUdp(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  ASSERT_TRUE(udp.has_value());
  int fd = (*udp)->NativeHandle();
  EXPECT_FALSE(UDPReuseaddr(**udp));
  EXPECT_EQ(GetInt(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(GetInt(fd, SO_REUSEPORT), 1);
  // A decorator is not a system socket: nothing is set, and no error.
  net::PassThroughPacketConn wrapped(*udp);
  EXPECT_FALSE(UDPReuseaddr(wrapped));
  (*udp)->Close();
}

std::vector<int> g_calls;
// The option FakeSetOpt refuses; 0 makes it refuse neither.
int g_fail_name = 0;
int FakeSetOpt(int, int, int name, const void*, unsigned) {
  g_calls.push_back(name);
  if (name == g_fail_name) {
    // Each option fails with its own errno, so the test can tell which of the two errors came
    // back.
    errno = name == SO_REUSEADDR ? EACCES : ENOPROTOOPT;
    return -1;
  }
  return 0;
}

TEST(ReuseControl, AttemptsBothAndReportsTheFirstFailure) {
  struct Case {
    const char* name;
    int fail;
    int want_errno;
  };
  const Case cases[] = {
      {"both succeed", 0, 0},
      {"SO_REUSEADDR fails", SO_REUSEADDR, EACCES},
      {"SO_REUSEPORT fails", SO_REUSEPORT, ENOPROTOOPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The globals outlive a case, so calls from the case before must be dropped.
    g_calls.clear();
    g_fail_name = c.fail;
    Error e = ReuseControl(3, FakeSetOpt);
    // The second option must be tried even when the first one failed.
    EXPECT_EQ(g_calls, (std::vector<int>{SO_REUSEADDR, SO_REUSEPORT}));
    EXPECT_EQ(e.Text(), c.want_errno ? Error::FromErrno(c.want_errno).Text() : "");
  }
}

}  // namespace
}  // namespace harlix::common::sockopt
