// LruCache: a least-recently-used cache with an optional entry limit, an
// optional age limit in whole seconds, optional age renewal on hits, a stale
// mode that keeps expired entries visible, and an optional eviction callback.
// One plain mutex guards everything; callbacks and functions passed in run
// under it and must not call back into the same cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Harlix/common/lru/options.h"
#include "Harlix/common/xsync/hash.h"

namespace harlix::common::lru {

template <class K, class V, class Hash = xsync::StdHash<K>>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;
  using TimePoint = std::chrono::system_clock::time_point;

  explicit LruCache(std::vector<Option> options = {}, EvictCallback on_evict = nullptr)
      : on_evict_(std::move(on_evict)) {
    for (const Option& option : options) option(settings_);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The key's value and true; (V{}, false) when absent or expired.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    if (e == nullptr) return {V{}, false};
    return {e->value, true};
  }

  // As Get, with the entry's expiry (the epoch when it has none).
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    if (e == nullptr) return {V{}, TimePoint{}, false};
    return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
  }

  // Whether the key is held, expired or not; its recency stays as it is.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return index_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    SetLocked(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lock(mu_);
    SetWithExpireLocked(key, std::move(value),
                        std::chrono::floor<std::chrono::seconds>(expires).time_since_epoch().count());
  }

  // The key's value and true on a hit; otherwise stores make() and returns it
  // with false.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& make) {
    std::lock_guard lock(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    V value = make();
    SetLocked(key, value);
    return {std::move(value), false};
  }

  // fn(old value, loaded) returns (new value, delete). Delete removes a
  // present key and returns (V{}, false); otherwise the new value is stored
  // and returned with true.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    const bool loaded = e != nullptr;
    auto [value, remove] = fn(loaded ? e->value : V{}, loaded);
    if (remove) {
      if (loaded) DeleteElement(index_.at(key));
      return {V{}, false};
    }
    SetLocked(key, value);
    return {std::move(value), true};
  }

  // Removes the key's entry, expired or not.
  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) DeleteElement(it->second);
  }

  // Drops every entry; no callbacks run.
  void Clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    lru_.clear();
  }

  // Replaces dest's entries by copies of this cache's, in the same recency
  // order and with the same expiry. dest's options are not applied.
  void CloneTo(LruCache& dest) {
    if (&dest == this) return;
    std::lock_guard lock(mu_);
    std::lock_guard dest_lock(dest.mu_);
    dest.index_.clear();
    dest.lru_.clear();
    for (const Entry& e : lru_) {
      dest.index_.emplace(e.key, dest.lru_.insert(dest.lru_.end(), e));
    }
  }

 private:
  struct Entry {
    K key;
    V value;
    std::int64_t expires;  // whole seconds since the epoch; 0: none
  };
  using List = std::list<Entry>;  // least recent at the front

  bool AgeLimited() const { return !settings_.stale_return && settings_.max_age > 0; }

  Entry* GetLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    const typename List::iterator el = it->second;
    if (AgeLimited() && settings_.now() >= el->expires) {
      DeleteElement(el);
      MaybeDeleteOldest();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, el);
    if (settings_.max_age > 0 && settings_.update_age_on_get) {
      el->expires = settings_.now() + settings_.max_age;
    }
    return &*el;
  }

  void SetLocked(const K& key, V value) {
    const std::int64_t expires = settings_.max_age > 0 ? settings_.now() + settings_.max_age : 0;
    SetWithExpireLocked(key, std::move(value), expires);
  }

  void SetWithExpireLocked(const K& key, V value, std::int64_t expires) {
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.splice(lru_.end(), lru_, it->second);
      it->second->value = std::move(value);
      it->second->expires = expires;
    } else {
      index_.emplace(key, lru_.insert(lru_.end(), Entry{key, std::move(value), expires}));
      if (settings_.max_size > 0 && static_cast<std::int64_t>(lru_.size()) > settings_.max_size) {
        DeleteElement(lru_.begin());
      }
    }
    MaybeDeleteOldest();
  }

  // Removes expired entries from the least-recent end, up to the first one
  // that has not expired.
  void MaybeDeleteOldest() {
    if (!AgeLimited()) return;
    const std::int64_t now = settings_.now();
    while (!lru_.empty() && now >= lru_.front().expires) DeleteElement(lru_.begin());
  }

  void DeleteElement(typename List::iterator el) {
    Entry e = std::move(*el);
    lru_.erase(el);
    index_.erase(e.key);
    if (on_evict_) on_evict_(e.key, e.value);
  }

  Settings settings_;
  std::mutex mu_;
  std::unordered_map<K, typename List::iterator, Hash> index_;
  List lru_;
  EvictCallback on_evict_;
};

}  // namespace harlix::common::lru
