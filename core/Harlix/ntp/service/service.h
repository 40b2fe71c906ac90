// The time-synchronisation service: measures the clock offset against an NTP
// server at start and then every interval, optionally through a named proxy,
// and can write the server's time into the system clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/ntp/packet.h"

namespace harlix::ntp::service {

// Opens a UDP connection to "host:port" for one exchange.
using DialFunc = std::function<Task<Result<net::NetConnPtr>>(ContextPtr ctx, std::string address)>;
// Writes a time into the system clock.
using SystemClockSetter = std::function<Error(SysTime)>;
// settimeofday.
Error WriteSystemClock(SysTime t);

// One NTP exchange with `address` through `dial`; gives up after 5 s.
Task<Result<Response>> Exchange(ContextPtr ctx, DialFunc dial, std::string address);

class Service : public std::enable_shared_from_this<Service> {
 public:
  // With `sync_system_time`, each measured time is written through
  // `write_clock`.
  Service(std::string server, DialFunc dial, std::chrono::minutes interval, bool sync_system_time,
          std::uint64_t generation, SystemClockSetter write_clock = WriteSystemClock);
  // Logs and starts the loop task.
  void Start();
  // Logs and raises the stop signal; the loop then sets the offset back to 0.
  void Stop();

 private:
  Task<void> Loop();
  Task<Error> Update();

  const std::string server_;
  const DialFunc dial_;
  const std::chrono::minutes interval_;
  bool sync_system_time_;
  const std::uint64_t generation_;
  const SystemClockSetter write_clock_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  // The update loop; Stop ends it.
  TaskGroup loop_;
};

// Replaces the running service: stops the current one, and starts a new one
// unless `server` is empty or the interval is 0 or less. With a
// `proxy_name` each exchange goes through the live proxy or group of that
// name, looked up at every dial.
void ReCreateNTPService(const std::string& server, int interval_minutes, const std::string& proxy_name,
                        bool sync_system_time, SystemClockSetter write_clock = WriteSystemClock);

}  // namespace harlix::ntp::service
