// The TCP keep-alive settings (read from the engine's current settings) and
// how they are applied to a socket, a dialed connection or an accepted one.
#pragma once

#include <chrono>
#include <functional>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::component::keepalive {

using std::chrono::nanoseconds;

nanoseconds KeepAliveIdle();
nanoseconds KeepAliveInterval();
bool DisableKeepAlive();

// Keep-alive as one socket should get it. An idle time or interval of 0 keeps
// the platform's value; a count of 0 keeps the platform's probe count.
struct KeepAliveConfig {
  bool Enable = false;
  nanoseconds Idle{0};
  nanoseconds Interval{0};
  int Count = 0;
};

// The configuration the current settings give, or the given settings.
KeepAliveConfig CurrentConfig();
KeepAliveConfig ConfigOf(const settings::Snapshot& engine);

// A stream connection whose keep-alive can be set.
class TCPConn {
 public:
  virtual ~TCPConn() = default;
  virtual Error SetKeepAlive(bool enabled) = 0;
  virtual Error SetKeepAliveConfig(const KeepAliveConfig& config) = 0;
};

// Applies the settings to a connection; errors are ignored.
void TCPKeepAlive(TCPConn& conn);

// Sets the keep-alive socket options of a TCP socket descriptor.
Error ApplyToSocket(int fd, const KeepAliveConfig& config);

}  // namespace harlix::component::keepalive
