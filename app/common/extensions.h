// Small list, map, set and sequence helpers shared by the app's models and
// views. The sequence helpers are lazy generators.
#pragma once

#include <qcoro/qcorogenerator.h>

#include <QList>
#include <algorithm>
#include <functional>
#include <optional>
#include <ranges>
#include <type_traits>

namespace norvane {

struct ListExt {
  // Keeps the last n items when n is not 0 and the list is longer.
  template <typename T>
  static void truncate(QList<T>& list, qsizetype n) {
    if (n != 0 && list.size() > n) list.remove(0, list.size() - n);
  }

  template <typename T>
  static T safeLast(const QList<T>& list, T fallback) {
    return list.isEmpty() ? std::move(fallback) : list.last();
  }
};

struct MapExt {
  // A copy of `map` with `key` set to `value`, or removed when there is none.
  template <typename Map, typename Key, typename Value>
  static Map copyWitUpdate(const Map& map, const Key& key, const std::optional<Value>& value) {
    Map copy = map;
    if (value) {
      copy[key] = *value;
    } else if (auto it = copy.find(key); it != copy.end()) {
      copy.erase(it);
    }
    return copy;
  }

  // Fills a missing (or empty-optional) entry from `compute`; answers the entry.
  template <typename Map, typename Key, typename Compute>
  static auto& updateCacheValue(Map& map, const Key& key, Compute&& compute) {
    auto it = map.find(key);
    if (it == map.end()) return map[key] = compute();
    auto& value = map[key];
    if constexpr (requires { value.has_value(); }) {
      if (!value.has_value()) value = compute();
    }
    return value;
  }
};

struct SetExt {
  template <typename Set, typename Value>
  static void addOrRemove(Set& set, const Value& value) {
    if (auto it = set.find(value); it != set.end()) {
      set.erase(it);
    } else {
      set.insert(value);
    }
  }
};

struct IterableExt {
  // The items with `separator` between each two neighbours.
  template <std::ranges::input_range R, typename T = std::ranges::range_value_t<R>>
  static QCoro::Generator<T> separated(R sequence, T separator) {
    bool first = true;
    for (auto&& item : sequence) {
      if (!first) co_yield separator;
      first = false;
      co_yield item;
    }
  }

  // Lists of `size` consecutive items, the last possibly shorter; a size
  // below 1 counts as 1.
  template <std::ranges::input_range R, typename T = std::ranges::range_value_t<R>>
  static QCoro::Generator<QList<T>> chunks(R sequence, qsizetype size) {
    const qsizetype n = std::max<qsizetype>(size, 1);
    QList<T> chunk;
    for (auto&& item : sequence) {
      chunk.append(item);
      if (chunk.size() == n) {
        co_yield chunk;
        chunk.clear();
      }
    }
    if (!chunk.isEmpty()) co_yield chunk;
  }

  // The first `length` items; positions the sequence does not reach get
  // filler(i) for each missing index i.
  template <std::ranges::input_range R, typename T = std::ranges::range_value_t<R>>
  static QCoro::Generator<T> fill(R sequence, qsizetype length, std::function<T(qsizetype)> filler) {
    qsizetype count = 0;
    if (length <= 0) co_return;
    for (auto&& item : sequence) {
      co_yield item;
      if (++count >= length) co_return;
    }
    for (; count < length; ++count) co_yield filler(count);
  }
};

struct DoubleListExt {
  // The index i with list[i] <= x < list[i+1] of an ascending list; -1 when
  // the list is empty or x is below its first item.
  static qsizetype findInterval(const QList<double>& list, double x) {
    const auto above = std::upper_bound(list.begin(), list.end(), x);
    return static_cast<qsizetype>(above - list.begin()) - 1;
  }
};

}  // namespace norvane
