#include "Harlix/component/keepalive/keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Harlix/component/settings/settings.h"

namespace harlix::component::keepalive {
namespace {

int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, opt, &v, &len);
  return v;
}

TEST(KeepAlive, SettingsReachTheSocket) {
  using std::chrono::seconds;
  struct Case {
    bool disabled;
    seconds idle, interval;
    int want_on, want_idle, want_intvl;  // -1: platform default, not checked
  } cases[] = {
      {false, seconds(30), seconds(7), 1, 30, 7},
      {false, seconds(0), seconds(0), 1, -1, -1},
      // Off wins whatever the times say.
      {true, seconds(30), seconds(7), 0, -1, -1},
  };
  for (const auto& c : cases) {
    settings::Engine().SetDisableKeepAlive(c.disabled);
    settings::Engine().SetKeepAliveIdle(c.idle);
    settings::Engine().SetKeepAliveInterval(c.interval);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Start from the opposite state so the check sees a change.
    int flipped = !c.want_on;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &flipped, sizeof flipped);
    ASSERT_FALSE(ApplyToSocket(fd, CurrentConfig()));
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), c.want_on);
    if (c.want_idle >= 0) {
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle);
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.want_intvl);
    }
    ::close(fd);
  }
  settings::Engine().SetDisableKeepAlive(false);
  settings::Engine().SetKeepAliveIdle(seconds(0));
  settings::Engine().SetKeepAliveInterval(seconds(0));
}

TEST(KeepAlive, ConnectionGetsOffOrConfig) {
  struct Recorder : TCPConn {
    Error SetKeepAlive(bool e) override {
      calls.push_back(e ? "on" : "off");
      return {};
    }
    Error SetKeepAliveConfig(const KeepAliveConfig& c) override {
      calls.push_back("config idle=" + std::to_string(c.Idle.count()) + " count=" + std::to_string(c.Count));
      return {};
    }
    std::vector<std::string> calls;
  } rec;
  settings::Engine().SetKeepAliveIdle(std::chrono::seconds(5));
  settings::Engine().SetDisableKeepAlive(true);
  TCPKeepAlive(rec);
  settings::Engine().SetDisableKeepAlive(false);
  TCPKeepAlive(rec);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"off", "config idle=5000000000 count=0"}));
  settings::Engine().SetKeepAliveIdle(std::chrono::seconds(0));
}

}  // namespace
}  // namespace harlix::component::keepalive
