// ARC: an adaptive replacement cache. Live entries seen once (t1) or at least
// twice (t2), ghost keys whose values were dropped (b1, b2), and a target
// size p for t1 that moves towards whichever ghost list is being hit. Each
// entry carries an expiry second that the cache stores and returns but never
// enforces. One plain mutex guards everything.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Harlix/common/arc/options.h"
#include "Harlix/common/xsync/hash.h"

namespace harlix::common::arc {

struct ArcInspector;  // test access to the lists

template <class K, class V, class Hash = xsync::StdHash<K>>
class ARC {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A capacity below 1 would let t1 grow without bound, so it counts as 1.
  explicit ARC(std::vector<Option> options = {}) {
    Settings settings;
    for (const Option& option : options) option(settings);
    c_ = std::max<std::int64_t>(settings.size, 1);
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // The key's value and true; a ghost or absent key is a miss. A ghost hit
  // still counts as an access and adapts p.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mutex_);
    const Entry* e = GetLocked(key);
    if (e == nullptr || e->ghost) return {V{}, false};
    return {e->value, true};
  }

  // As Get, with the stored expiry, past or not.
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mutex_);
    const Entry* e = GetLocked(key);
    if (e == nullptr || e->ghost) return {V{}, TimePoint{}, false};
    return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lock(mutex_);
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(expires).time_since_epoch().count();
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry* e = it->second.get();
      if (e->ghost) ++len_;
      e->value = std::move(value);
      e->expires = seconds;
      e->ghost = false;
      Req(e);
      return;
    }
    ++len_;
    auto e = std::make_unique<Entry>(Entry{key, std::move(value), nullptr, {}, false, seconds});
    Req(e.get());
    cache_.emplace(key, std::move(e));
  }

  // Number of entries holding a value.
  std::int64_t Len() {
    std::lock_guard lock(mutex_);
    return len_;
  }

  // Forgets every entry and ghost and resets p; the capacity stays.
  void Clear() {
    std::lock_guard lock(mutex_);
    p_ = 0;
    t1_.clear();
    b1_.clear();
    t2_.clear();
    b2_.clear();
    len_ = 0;
    cache_.clear();
  }

 private:
  friend struct ArcInspector;

  struct Entry;
  using List = std::list<Entry*>;  // most recent at the front

  struct Entry {
    K key;
    V value;
    List* ll;  // the list holding it; nullptr before it is placed
    typename List::iterator el;
    bool ghost;
    std::int64_t expires;  // whole seconds since the epoch
  };

  std::int64_t Size(const List& l) const { return static_cast<std::int64_t>(l.size()); }

  const Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Req(it->second.get());
    return it->second.get();
  }

  void Req(Entry* e) {
    const std::int64_t t1 = Size(t1_), b1 = Size(b1_), t2 = Size(t2_), b2 = Size(b2_);
    if (e->ll == &t1_ || e->ll == &t2_) {
      SetMRU(e, t2_);
    } else if (e->ll == &b1_) {
      const std::int64_t d = b1 >= b2 ? 1 : b2 / b1;
      p_ = std::min(p_ + d, c_);
      Replace(e);
      SetMRU(e, t2_);
    } else if (e->ll == &b2_) {
      const std::int64_t d = b2 >= b1 ? 1 : b1 / b2;
      p_ = std::max<std::int64_t>(p_ - d, 0);
      Replace(e);
      SetMRU(e, t2_);
    } else {
      const std::int64_t total = t1 + b1 + t2 + b2;
      if (t1 + b1 == c_) {
        if (t1 < c_) {
          DelLRU(b1_);
          Replace(e);
        } else {
          DelLRU(t1_);
        }
      } else if (t1 + b1 < c_ && total >= c_) {
        if (total == 2 * c_) DelLRU(b2_);
        Replace(e);
      }
      SetMRU(e, t1_);
    }
  }

  // Demotes the back entry of t1 or t2 to a ghost at the front of b1 or b2.
  void Replace(const Entry* requested) {
    const std::int64_t t1 = Size(t1_);
    const bool from_t1 = t1 > 0 && (t1 > p_ || (requested->ll == &b2_ && t1 == p_));
    List& from = from_t1 ? t1_ : t2_;
    if (from.empty()) return;  // nothing live to demote
    Entry* old = from.back();
    if (!old->ghost) --len_;
    old->value = V{};
    old->ghost = true;
    SetMRU(old, from_t1 ? b1_ : b2_);
  }

  // Forgets the back entry of l entirely.
  void DelLRU(List& l) {
    if (l.empty()) return;
    Entry* e = l.back();
    l.pop_back();
    if (!e->ghost) --len_;
    cache_.erase(cache_.find(e->key));
  }

  void SetMRU(Entry* e, List& l) {
    if (e->ll != nullptr) {
      l.splice(l.begin(), *e->ll, e->el);
    } else {
      l.push_front(e);
    }
    e->ll = &l;
    e->el = l.begin();
  }

  std::int64_t p_ = 0;
  std::int64_t c_ = 1;
  List t1_, b1_, t2_, b2_;
  std::mutex mutex_;
  std::int64_t len_ = 0;
  std::unordered_map<K, std::unique_ptr<Entry>, Hash> cache_;
};

}  // namespace harlix::common::arc
