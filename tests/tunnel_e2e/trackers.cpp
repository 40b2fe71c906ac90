/*
 * Gathers trackers as the statistics manager announces new connections, in a mutex-guarded list
 * shared with the hook; lookups filter that list by record, and WaitUntil polls both for a
 * tracker's arrival and for its departure from the manager.
 */
#include "tests/tunnel_e2e/trackers.h"

#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {

using tunnel::road::DefaultStatistics;
using tunnel::statistic::TrackerInfo;
using tunnel::statistic::TrackerPtr;

TrackerLog::TrackerLog() {
  DefaultStatistics()->SetNewConnectionHook([seen = seen_](const TrackerPtr& tracker, const TrackerInfo&) {
    std::lock_guard lk(seen->mu);
    seen->trackers.push_back(tracker);
  });
}

TrackerLog::~TrackerLog() { DefaultStatistics()->SetNewConnectionHook(nullptr); }

std::vector<TrackerPtr> TrackerLog::All(const Match& match) {
  // `match` runs with this mutex held, and std::mutex is not recursive, so a predicate must not
  // call All or Find.
  std::lock_guard lk(seen_->mu);
  std::vector<TrackerPtr> out;
  for (const auto& t : seen_->trackers) {
    if (match(t->Info())) out.push_back(t);
  }
  return out;
}

TrackerPtr TrackerLog::Find(const Match& match, std::chrono::milliseconds limit) {
  TrackerPtr found;
  WaitUntil(
      [&] {
        auto all = All(match);
        if (!all.empty()) found = all.front();
        return found != nullptr;
      },
      limit);
  return found;
}

bool WaitLeft(const tunnel::statistic::Tracker& tracker, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return DefaultStatistics()->Get(tracker.ID()) == nullptr; }, limit);
}

}  // namespace harlix::e2e
