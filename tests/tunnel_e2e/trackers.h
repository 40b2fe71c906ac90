// Keeps every connection the statistics manager lists while it lives, so a
// test can read a connection's record and final byte counts after it closed
// (a closed tracker leaves the manager).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/statistic/manager.h"

namespace harlix::e2e {

class TrackerLog {
 public:
  // Installs the manager's new-connection hook; the destructor clears it.
  TrackerLog();
  ~TrackerLog();
  TrackerLog(const TrackerLog&) = delete;
  TrackerLog& operator=(const TrackerLog&) = delete;

  using Match = std::function<bool(const tunnel::statistic::TrackerInfo&)>;
  // The first tracker whose record satisfies `match`, waiting up to `limit`
  // for the hook to deliver it; null when none came.
  tunnel::statistic::TrackerPtr Find(const Match& match, std::chrono::milliseconds limit);
  // Every tracker delivered so far whose record satisfies `match`.
  std::vector<tunnel::statistic::TrackerPtr> All(const Match& match);

 private:
  // Shared with the hook, which the manager may still run after the clear.
  struct Seen {
    std::mutex mu;
    std::vector<tunnel::statistic::TrackerPtr> trackers;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// True once the tracker has left the manager (its connection is closed),
// polled until `limit`.
bool WaitLeft(const tunnel::statistic::Tracker& tracker, std::chrono::milliseconds limit);

}  // namespace harlix::e2e
