#include "Harlix/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace harlix::component::keepalive {

namespace {
Error SetInt(int fd, int level, int opt, int value) {
  if (::setsockopt(fd, level, opt, &value, sizeof value) != 0) return Error::FromErrno(errno);
  return {};
}

// Whole seconds, at least one: the kernel counts keep-alive times in seconds.
int Seconds(nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<int>(s < 1 ? 1 : s);
}
}  // namespace

nanoseconds KeepAliveIdle() { return settings::Current()->KeepAliveIdle; }
nanoseconds KeepAliveInterval() { return settings::Current()->KeepAliveInterval; }
bool DisableKeepAlive() { return settings::Current()->DisableKeepAlive; }

KeepAliveConfig ConfigOf(const settings::Snapshot& engine) {
  if (engine.DisableKeepAlive) return {};
  return {.Enable = true, .Idle = engine.KeepAliveIdle, .Interval = engine.KeepAliveInterval, .Count = 0};
}
KeepAliveConfig CurrentConfig() { return ConfigOf(*settings::Current()); }

void TCPKeepAlive(TCPConn& conn) {
  if (DisableKeepAlive()) {
    (void)conn.SetKeepAlive(false);
  } else {
    (void)conn.SetKeepAliveConfig(CurrentConfig());
  }
}

Error ApplyToSocket(int fd, const KeepAliveConfig& config) {
  if (Error e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, config.Enable ? 1 : 0)) return e;
  if (!config.Enable) return {};
  if (config.Idle > nanoseconds::zero()) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(config.Idle))) return e;
  }
  if (config.Interval > nanoseconds::zero()) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(config.Interval))) return e;
  }
  if (config.Count > 0) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, config.Count)) return e;
  }
  return {};
}

}  // namespace harlix::component::keepalive
