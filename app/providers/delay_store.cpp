/*
 * Gathers delay results into batches, publishes each batch as one change of the shared map, and
 * holds a busy flag on for a minimum time. Single results wait in pending_ and order_ until one
 * timer flushes them; a list of results takes that queue with it and merges at once. Both classes
 * keep a timer id only while its callback is still due.
 */
#include "app/providers/delay_store.h"

#include "app/providers/app_notifiers.h"

namespace norvane {

DelayDataSource::DelayDataSource(ProviderContainer& container, TimerSource& timers)
    : container_(container), timers_(timers), node_(container.node(delayDataSourceProvider())) {
  keepAlive_ = node_->listen([](const DelayMap&, const DelayMap&) {});
}

// The timer's callback captures this, so it must not fire after the object is gone.
DelayDataSource::~DelayDataSource() { cancelTimer(); }

const DelayMap& DelayDataSource::value() const { return node_->value(); }

void DelayDataSource::cancelTimer() {
  if (timer_) timers_.stop(*timer_);
  timer_.reset();
}

void DelayDataSource::setValue(DelayMap map) {
  cancelTimer();
  pending_.clear();
  order_.clear();
  node_->set(std::move(map));
}

void DelayDataSource::setDelay(const Delay& delay) {
  Key key{delay.url, delay.name};
  auto [it, inserted] = pending_.insert_or_assign(key, delay);
  if (inserted) order_.push_back(std::move(key));
  if (!timer_) timer_ = timers_.start(kFlushDelay, [this] { flushPendingDelays(); });
}

void DelayDataSource::setDelays(const std::vector<Delay>& delays) {
  auto all = takePendingDelays();
  all.insert(all.end(), delays.begin(), delays.end());
  applyDelays(all);
}

std::vector<Delay> DelayDataSource::takePendingDelays() {
  cancelTimer();
  std::vector<Delay> taken;
  taken.reserve(order_.size());
  // A replaced result keeps the place of its first arrival: A, B, then A again gives the new A,
  // then B.
  for (const Key& key : order_) taken.push_back(std::move(pending_.at(key)));
  pending_.clear();
  order_.clear();
  return taken;
}

void DelayDataSource::flushPendingDelays() {
  // The timer has just fired, so its id is dropped before takePendingDelays could try to stop it.
  timer_.reset();
  applyDelays(takePendingDelays());
}

void DelayDataSource::applyDelays(const std::vector<Delay>& delays) {
  // The published map is never changed: the first result that differs makes
  // one copy, which takes every later result of this merge.
  const DelayMap& current = value();
  std::optional<DelayMap> next;
  for (const Delay& delay : delays) {
    // Later results compare with the copy once there is one. With 5 stored and 7, then 5 arriving,
    // comparing with the old map would skip the second result and leave 7.
    const DelayMap& source = next ? *next : current;
    std::optional<std::int64_t> stored;
    if (auto byUrl = source.find(delay.url); byUrl != source.end()) {
      if (auto byName = byUrl->second.find(delay.name); byName != byUrl->second.end()) stored = byName->second;
    }
    if (stored == delay.value) continue;
    if (!next) next = current;
    (*next)[delay.url][delay.name] = delay.value;
  }
  if (next) setValue(std::move(*next));
}

Loading::Loading(ProviderContainer& container, TimerSource& timers, Clock now)
    : container_(container), timers_(timers), now_(std::move(now)) {
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    };
  }
}

Loading::~Loading() {
  if (stopTimer_) timers_.stop(*stopTimer_);
}

bool Loading::value() const { return container_.read(loadingProvider()); }

void Loading::start() {
  if (stopTimer_) timers_.stop(*stopTimer_);
  stopTimer_.reset();
  startTime_ = now_();
  container_.set(loadingProvider(), true);
}

void Loading::stop() {
  if (startTime_) {
    const auto elapsed = now_() - *startTime_;
    if (elapsed < kMinimumOn) {
      // A repeated stop replaces the timer, but the due time stays start plus 1000 ms: stopping
      // after 300 ms waits 700 more.
      if (stopTimer_) timers_.stop(*stopTimer_);
      const auto startedAt = *startTime_;
      stopTimer_ = timers_.start(kMinimumOn - elapsed, [this, startedAt] {
        stopTimer_.reset();
        if (startTime_ == startedAt) container_.set(loadingProvider(), false);
      });
      return;
    }
  }
  container_.set(loadingProvider(), false);
}

}  // namespace norvane
