// The delay store (test URL → node name → last delay) and the busy flag.
// Results arriving within 16 ms of each other become one change of the map;
// the busy flag, once set, stays on for at least 1 s.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/common/timer_source.h"
#include "app/core/channel_records.h"
#include "app/providers/container.h"

namespace norvane {

class DelayDataSource {
 public:
  static constexpr std::chrono::milliseconds kFlushDelay{16};

  // Keeps the store's notifier alive for as long as this object lives.
  DelayDataSource(ProviderContainer& container, TimerSource& timers = TimerSource::qtLoop());
  ~DelayDataSource();
  DelayDataSource(const DelayDataSource&) = delete;
  DelayDataSource& operator=(const DelayDataSource&) = delete;

  const DelayMap& value() const;
  // Replaces the whole map; pending results are dropped.
  void setValue(DelayMap map);
  // Queues one result for the next flush; a later result for the same
  // (URL, name) replaces a pending earlier one.
  void setDelay(const Delay& delay);
  // Applies the pending results, then `delays`, now, as one change.
  void setDelays(const std::vector<Delay>& delays);
  std::size_t pendingCount() const { return order_.size(); }

 private:
  using Key = std::pair<std::string, std::string>;
  std::vector<Delay> takePendingDelays();
  void flushPendingDelays();
  void applyDelays(const std::vector<Delay>& delays);
  void cancelTimer();

  ProviderContainer& container_;
  TimerSource& timers_;
  std::shared_ptr<StateNode<DelayMap>> node_;
  Subscription keepAlive_;
  std::map<Key, Delay> pending_;
  std::vector<Key> order_;  // first arrival
  std::optional<TimerSource::Id> timer_;
};

class Loading {
 public:
  using Clock = std::function<std::chrono::milliseconds()>;
  static constexpr std::chrono::milliseconds kMinimumOn{1000};

  // `now` defaults to the monotonic clock.
  Loading(ProviderContainer& container, TimerSource& timers = TimerSource::qtLoop(), Clock now = {});
  ~Loading();
  Loading(const Loading&) = delete;
  Loading& operator=(const Loading&) = delete;

  void start();
  // Clears the flag, but not earlier than 1 s after the last start.
  void stop();
  bool value() const;

 private:
  ProviderContainer& container_;
  TimerSource& timers_;
  Clock now_;
  std::optional<std::chrono::milliseconds> startTime_;
  std::optional<TimerSource::Id> stopTimer_;
};

}  // namespace norvane
