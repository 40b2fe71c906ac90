// The notifiers of the runtime record AppState: one provider per slice, each
// mirroring every accepted change into GlobalState::appState, plus the list
// and counter operations the app applies to them. Nothing here is saved.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/providers/container.h"

namespace norvane {

const StateProvider<bool>& initProvider();
const StateProvider<std::vector<ExternalProvider>>& providersProvider();
const StateProvider<std::vector<Group>>& groupsProvider();
const StateProvider<bool>& realTunEnableProvider();
const StateProvider<Traffic>& totalTrafficProvider();
const StateProvider<std::vector<Traffic>>& trafficsProvider();
const StateProvider<std::optional<std::int64_t>>& runTimeProvider();
const StateProvider<CoreStatus>& coreStatusProvider();
const StateProvider<std::vector<TrackerInfo>>& requestsProvider();
const StateProvider<std::vector<Log>>& logsProvider();
const StateProvider<Brightness>& systemBrightnessProvider();
const StateProvider<std::optional<std::string>>& localIpProvider();
const StateProvider<ViewSize>& viewSizeProvider();
const StateProvider<double>& sideWidthProvider();
const StateProvider<PageLabel>& currentPageLabelProvider();
const StateProvider<std::int64_t>& sortNumProvider();
const StateProvider<std::int64_t>& checkIpNumProvider();
const StateProvider<bool>& backBlockProvider();
const StateProvider<std::int64_t>& versionProvider();
const StateProvider<bool>& loadingProvider();
const StateProvider<DelayMap>& delayDataSourceProvider();

// Keyed families: equal keys give the same provider (and so one notifier).
StateProvider<std::string> queryProvider(QueryTag tag);
StateProvider<std::set<std::string>> selectedItemsProvider(const std::string& key);
StateProvider<std::string> selectedItemProvider(const std::string& key);

// Bounded lists: each operation sets a new list, so each is a change.
void addTraffic(ProviderContainer& container, Traffic traffic);
void clearTraffics(ProviderContainer& container);
void addRequest(ProviderContainer& container, TrackerInfo request);
// Hands the line to GlobalState::logSink first, then appends it.
void addLog(ProviderContainer& container, Log log);
// The same for many lines at once, with one new list.
void addLogs(ProviderContainer& container, std::vector<Log> logs);
// After a profile change: empty request and log lists bounded to `capacity`.
void resetRequestsAndLogs(ProviderContainer& container, std::size_t capacity = 500);

void addCheckIpNum(ProviderContainer& container);
void addSortNum(ProviderContainer& container);

}  // namespace norvane
