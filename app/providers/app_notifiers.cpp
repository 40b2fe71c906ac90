/*
 * Defines the named providers through which the app's state is read and changed, and the functions
 * that add to it. A provider pairs a reader and a writer on GlobalState with a test for what
 * counts as a change; plain AppState fields get theirs from one macro, keyed entries from
 * functions that build a provider per key. The add functions go through a ProviderContainer: when
 * a list's notifier is alive they set a new list on it, otherwise they extend the stored one
 * directly. Lists are cut from the front to the capacities kept in GlobalState.
 */
#include "app/providers/app_notifiers.h"

namespace norvane {
namespace {

// Both lambdas capture the member pointer, so one template serves fields of any type; the field's
// type decides the provider's type.
template <class T>
StateProvider<T> slice(std::string name, T AppState::*field, ChangeTest test = ChangeTest::byValue) {
  return StateProvider<T>{
      std::move(name),
      [field](const GlobalState& state) { return state.appState.*field; },
      [field](GlobalState& state, const T& value) { state.appState.*field = value; },
      test,
  };
}

// Capacity 0 means no limit. With capacity 3 and three items, the push makes four and the erase
// drops the first, so the newest always stay.
template <class T>
void appendBounded(std::vector<T>& list, T item, std::size_t capacity) {
  list.push_back(std::move(item));
  if (capacity > 0 && list.size() > capacity) list.erase(list.begin(), list.end() - capacity);
}

// Appends to a bounded list slice. A live notifier gets a new list (its
// watchers see a change); without one the slice in GlobalState is extended in
// place, as nobody holds it.
template <class T>
void append(ProviderContainer& container, const StateProvider<std::vector<T>>& provider,
            std::vector<T> AppState::*field, T item, std::size_t capacity) {
  if (container.isAlive(provider.name)) {
    // `auto` makes a copy here. Changing the notifier's own list in place would leave set() with
    // nothing new to compare.
    auto list = container.read(provider);
    appendBounded(list, std::move(item), capacity);
    container.set(provider, std::move(list));
  } else {
    appendBounded(container.globalState().appState.*field, std::move(item), capacity);
  }
}

// Appends many items with one new list.
template <class T>
void appendAll(ProviderContainer& container, const StateProvider<std::vector<T>>& provider,
               std::vector<T> AppState::*field, std::vector<T> items, std::size_t capacity) {
  // Moves out of `items`, so it may run only once per call; the two branches below see to that.
  auto extend = [&](std::vector<T>& list) {
    // When the batch alone fills the list, only its last `capacity` items stay: five items with
    // capacity 3 keep the last three, and all older entries go. This also ensures for the erase
    // below that fewer items than `capacity` come in, so it never cuts more than the list holds.
    if (capacity > 0 && items.size() >= capacity) {
      list.assign(std::make_move_iterator(items.end() - static_cast<std::ptrdiff_t>(capacity)),
                  std::make_move_iterator(items.end()));
      return;
    }
    // Makes room before inserting: capacity 5, four entries and three new ones drop 4 + 3 - 5 = 2
    // from the front and end at five.
    if (capacity > 0 && list.size() + items.size() > capacity)
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() + items.size() - capacity));
    list.insert(list.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  };
  if (container.isAlive(provider.name)) {
    auto list = container.read(provider);
    extend(list);
    // One set() for the whole batch, so watchers are told once and not per item.
    container.set(provider, std::move(list));
  } else {
    extend(container.globalState().appState.*field);
  }
}

}  // namespace

// Defines a function that builds its provider on the first call and then returns the same one. The
// function's name becomes the provider's name, which is how the container finds a live notifier,
// so names must not repeat. `##` drops the comma when no change test is given; slice() then
// compares by value.
#define NORVANE_SLICE(Function, Type, Field, ...)                                   \
  const StateProvider<Type>& Function() {                                           \
    static const auto provider = slice(#Function, &AppState::Field, ##__VA_ARGS__); \
    return provider;                                                                \
  }

NORVANE_SLICE(initProvider, bool, isInit)
NORVANE_SLICE(groupsProvider, std::vector<Group>, groups, ChangeTest::byIdentity)
NORVANE_SLICE(realTunEnableProvider, bool, realTunEnable)
NORVANE_SLICE(totalTrafficProvider, Traffic, totalTraffic)
NORVANE_SLICE(trafficsProvider, std::vector<Traffic>, traffics, ChangeTest::byIdentity)
NORVANE_SLICE(runTimeProvider, std::optional<std::int64_t>, runTime)
NORVANE_SLICE(coreStatusProvider, CoreStatus, coreStatus)
NORVANE_SLICE(requestsProvider, std::vector<TrackerInfo>, requests, ChangeTest::byIdentity)
NORVANE_SLICE(logsProvider, std::vector<Log>, logs, ChangeTest::byIdentity)
NORVANE_SLICE(systemBrightnessProvider, Brightness, brightness)
NORVANE_SLICE(localIpProvider, std::optional<std::string>, localIp)
NORVANE_SLICE(viewSizeProvider, ViewSize, viewSize)
NORVANE_SLICE(sideWidthProvider, double, sideWidth)
NORVANE_SLICE(currentPageLabelProvider, PageLabel, pageLabel)
NORVANE_SLICE(sortNumProvider, std::int64_t, sortNum)
NORVANE_SLICE(checkIpNumProvider, std::int64_t, checkIpNum)
NORVANE_SLICE(backBlockProvider, bool, backBlock)
NORVANE_SLICE(versionProvider, std::int64_t, version)
NORVANE_SLICE(loadingProvider, bool, loading)
NORVANE_SLICE(delayDataSourceProvider, DelayMap, delayMap, ChangeTest::byIdentity)

#undef NORVANE_SLICE

const StateProvider<std::vector<ExternalProvider>>& providersProvider() {
  // Written out because this list sits directly in GlobalState, not in AppState, where slice()
  // looks.
  static const StateProvider<std::vector<ExternalProvider>> provider{
      "providersProvider",
      [](const GlobalState& state) { return state.providers; },
      [](GlobalState& state, const std::vector<ExternalProvider>& value) { state.providers = value; },
      ChangeTest::byIdentity,
  };
  return provider;
}

// Returns a new provider on each call. The tag in the name is what ties calls for the same tag
// together and keeps different tags apart.
StateProvider<std::string> queryProvider(QueryTag tag) {
  return StateProvider<std::string>{
      "queryProvider(" + enumText(tag) + ")",
      [tag](const GlobalState& state) {
        auto it = state.appState.queryMap.find(tag);
        // A tag without an entry reads as empty text, and reading does not add one.
        return it == state.appState.queryMap.end() ? std::string() : it->second;
      },
      // An empty search text keeps its entry.
      [tag](GlobalState& state, const std::string& value) { state.appState.queryMap[tag] = value; },
  };
}

StateProvider<std::set<std::string>> selectedItemsProvider(const std::string& key) {
  return StateProvider<std::set<std::string>>{
      "selectedItemsProvider(" + key + ")",
      [key](const GlobalState& state) {
        auto it = state.appState.selectedItemsMap.find(key);
        return it == state.appState.selectedItemsMap.end() ? std::set<std::string>() : it->second;
      },
      [key](GlobalState& state, const std::set<std::string>& value) {
        // An empty set removes the entry, so the map holds only keys with a selection. Readers see
        // no difference, as a missing key also reads as an empty set.
        if (value.empty()) {
          state.appState.selectedItemsMap.erase(key);
        } else {
          state.appState.selectedItemsMap[key] = value;
        }
      },
      ChangeTest::byIdentity,
  };
}

StateProvider<std::string> selectedItemProvider(const std::string& key) {
  return StateProvider<std::string>{
      "selectedItemProvider(" + key + ")",
      [key](const GlobalState& state) {
        auto it = state.appState.selectedItemMap.find(key);
        return it == state.appState.selectedItemMap.end() ? std::string() : it->second;
      },
      [key](GlobalState& state, const std::string& value) {
        // As with the sets above, an empty value removes the entry; queryProvider() keeps its own
        // instead.
        if (value.empty()) {
          state.appState.selectedItemMap.erase(key);
        } else {
          state.appState.selectedItemMap[key] = value;
        }
      },
  };
}

// Bounded by a capacity of its own, which resetRequestsAndLogs() does not touch.
void addTraffic(ProviderContainer& container, Traffic traffic) {
  append(container, trafficsProvider(), &AppState::traffics, traffic, container.globalState().trafficsCapacity);
}

void clearTraffics(ProviderContainer& container) { container.set(trafficsProvider(), {}); }

void addRequest(ProviderContainer& container, TrackerInfo request) {
  append(container, requestsProvider(), &AppState::requests, std::move(request),
         container.globalState().requestsCapacity);
}

void addLog(ProviderContainer& container, Log log) {
  auto& state = container.globalState();
  // The sink must see the log before it is moved into the list on the next line.
  if (state.logSink) state.logSink(log);
  append(container, logsProvider(), &AppState::logs, std::move(log), state.logsCapacity);
}

void addLogs(ProviderContainer& container, std::vector<Log> logs) {
  // An empty batch would otherwise still set a new list and wake the watchers for nothing.
  if (logs.empty()) return;
  auto& state = container.globalState();
  // The sink gets the whole batch, including logs that the capacity keeps out of the list, and
  // gets it before the batch is moved.
  if (state.logSink)
    for (const Log& log : logs) state.logSink(log);
  appendAll(container, logsProvider(), &AppState::logs, std::move(logs), state.logsCapacity);
}

// Sets one limit for both lists and empties them. As in appendBounded(), a capacity of 0 lets them
// grow without limit.
void resetRequestsAndLogs(ProviderContainer& container, std::size_t capacity) {
  auto& state = container.globalState();
  state.requestsCapacity = capacity;
  state.logsCapacity = capacity;
  container.set(requestsProvider(), {});
  container.set(logsProvider(), {});
}

// The number serves as a signal: each call changes the value, so the comparison by value always
// sees a change.
void addCheckIpNum(ProviderContainer& container) {
  container.set(checkIpNumProvider(), container.read(checkIpNumProvider()) + 1);
}

// Works like addCheckIpNum(), on a counter of its own, so the two can be watched apart.
void addSortNum(ProviderContainer& container) {
  container.set(sortNumProvider(), container.read(sortNumProvider()) + 1);
}

}  // namespace norvane
