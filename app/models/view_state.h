// The app's runtime state (AppState) and the small view-state records derived
// from it and the settings: a screen or task rebuilds only when its record
// changes by value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/dns.h"
#include "app/models/profile.h"
#include "app/models/record.h"
#include "app/models/rule.h"
#include "app/models/runtime.h"

namespace norvane {

// DesktopUpkeep::updateViewSize fills this by position, so width has to stay before height.
struct ViewSize {
  double width = 0;
  double height = 0;
  bool operator==(const ViewSize&) const = default;
};
// Names the type and then its fields in declaration order. The defaulted operator== covers all
// members whether or not they are listed here, so a new field has to be added to this list as well
// to keep the two in step.
NORVANE_RECORD(ViewSize, width, height)

// Delay results: test URL → proxy name → delay in ms (none while testing).
using DelayMap = std::map<std::string, std::map<std::string, std::optional<std::int64_t>>>;

// A plain value: the with-methods return a changed copy and leave the object they are called on
// alone.
struct AppState {
  // The limits are the capacities used by the with-methods and must stay at 1 or more. After 1001
  // requests numbered from 0, this one leaves numbers 1 to 1000.
  static constexpr std::size_t kMaxRequests = 1000;
  static constexpr std::size_t kMaxLogs = 1000;
  static constexpr std::size_t kMaxTraffics = 30;

  bool isInit = false;
  bool backBlock = false;
  PageLabel pageLabel = PageLabel::dashboard;
  std::int64_t sortNum = 0;
  ViewSize viewSize;
  double sideWidth = 0;
  // Equality tells a proxy that has no entry from one whose entry is empty, so adding an empty
  // delay already changes the state.
  DelayMap delayMap;
  std::vector<Group> groups;
  std::int64_t checkIpNum = 0;
  Brightness brightness = Brightness::light;
  // DesktopUpkeep::updateRunTime publishes milliseconds since the start, or nothing without a
  // start time. The optional keeps that apart from a run of 0 ms.
  std::optional<std::int64_t> runTime;
  // DesktopUpkeep::updateLocalIp clears the published address before it looks up the new one, so
  // expect it to be empty for a while.
  std::optional<std::string> localIp;
  std::vector<TrackerInfo> requests;  // newest last, at most kMaxRequests
  std::int64_t version = 0;
  std::vector<Log> logs;          // newest last, at most kMaxLogs
  std::vector<Traffic> traffics;  // newest last, at most kMaxTraffics
  Traffic totalTraffic;
  bool realTunEnable = false;
  bool loading = false;
  std::map<QueryTag, std::string> queryMap;
  std::map<std::string, std::string> selectedItemMap;
  // Sets, so the order in which items were picked does not affect equality.
  std::map<std::string, std::set<std::string>> selectedItemsMap;
  CoreStatus coreStatus = CoreStatus::connecting;

  // Copies with one more entry; the oldest is dropped at capacity.
  AppState withRequest(TrackerInfo request) const;
  AppState withLog(Log log) const;
  AppState withTraffic(Traffic traffic) const;
  // Compares in declaration order and stops at the first difference; two equal states are walked
  // to the end, long lists included.
  bool operator==(const AppState&) const = default;
};
// The text form follows this order: it begins with isInit, backBlock and pageLabel.
NORVANE_RECORD(AppState, isInit, backBlock, pageLabel, sortNum, viewSize, sideWidth, delayMap, groups, checkIpNum,
               brightness, runTime, localIp, requests, version, logs, traffics, totalTraffic, realTunEnable, loading,
               queryMap, selectedItemMap, selectedItemsMap, coreStatus)

// One entry of the navigation shell; the page itself is built by the UI from `label`.
struct NavigationItem {
  // An icon name such as "bug_report", not a path or image data.
  std::string icon;
  // Identifies the page: NavigationState::currentIndex searches by it.
  PageLabel label = PageLabel::dashboard;
  std::optional<std::string> description;
  // False for the dashboard in Navigation::getItems, whose page is rebuilt when it comes back.
  bool keep = true;
  // Order counts in comparisons: mobile before desktop is unequal to desktop before mobile, though
  // both name the same places.
  std::vector<NavigationItemMode> modes;
  bool operator==(const NavigationItem&) const = default;
};
NORVANE_RECORD(NavigationItem, icon, label, description, keep, modes)

struct NavigationItemsState {
  std::vector<NavigationItem> value;
  bool operator==(const NavigationItemsState&) const = default;
};
NORVANE_RECORD(NavigationItemsState, value)

struct NavigationState {
  // Nothing ties this label to the items below, so it may name a page that is not in the list.
  // currentIndex then gives 0, which cannot be told from a match on the first item.
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<NavigationItem> navigationItems;
  ViewMode viewMode = ViewMode::mobile;
  std::optional<std::string> locale;

  // The last position whose label is the current page; 0 when there is none.
  int currentIndex() const;
  bool operator==(const NavigationState&) const = default;
};
NORVANE_RECORD(NavigationState, pageLabel, navigationItems, viewMode, locale)

struct MoreToolsSelectorState {
  std::vector<NavigationItem> navigationItems;
  bool operator==(const MoreToolsSelectorState&) const = default;
};
NORVANE_RECORD(MoreToolsSelectorState, navigationItems)

struct GroupsState {
  std::vector<Group> value;
  bool operator==(const GroupsState&) const = default;
};
NORVANE_RECORD(GroupsState, value)

struct ProxiesListState {
  std::vector<Group> groups;
  // Being a set, it makes "B", "A" equal to "A", "B" and gives both the same hash, while the order
  // of groups does count.
  std::set<std::string> currentUnfoldSet;
  ProxyCardType proxyCardType = ProxyCardType::expand;
  std::int64_t columns = 1;
  bool operator==(const ProxiesListState&) const = default;
};
NORVANE_RECORD(ProxiesListState, groups, currentUnfoldSet, proxyCardType, columns)

struct ProxiesTabState {
  std::vector<Group> groups;
  // An empty optional and an empty string are different values here.
  std::optional<std::string> currentGroupName;
  ProxyCardType proxyCardType = ProxyCardType::expand;
  std::int64_t columns = 1;
  bool operator==(const ProxiesTabState&) const = default;
};
NORVANE_RECORD(ProxiesTabState, groups, currentGroupName, proxyCardType, columns)

struct ProxiesListHeaderSelectorState {
  // Compared exactly, so even a tiny move makes the record unequal and counts as a change for
  // whatever watches it.
  double offset = 0;
  std::int64_t currentIndex = 0;
  bool operator==(const ProxiesListHeaderSelectorState&) const = default;
};
NORVANE_RECORD(ProxiesListHeaderSelectorState, offset, currentIndex)

struct ProxyState {
  bool isStart = false;
  bool systemProxy = false;
  // Order matters: the same domains rearranged give an unequal state.
  std::vector<std::string> bassDomain;
  std::int64_t port = 0;
  bool operator==(const ProxyState&) const = default;
};
NORVANE_RECORD(ProxyState, isStart, systemProxy, bassDomain, port)

struct TrayState {
  // DesktopUpkeep::updateTray reads this record and passes it to the tray together with the latest
  // traffic, which is not part of it.
  Mode mode = Mode::rule;
  std::int64_t port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<std::string> locale;
  Brightness brightness = Brightness::light;
  std::vector<Group> groups;
  std::map<std::string, std::string> selectedMap;
  bool showTrayTitle = false;
  bool isLoggedIn = false;
  bool operator==(const TrayState&) const = default;
};
NORVANE_RECORD(TrayState, mode, port, autoLaunch, systemProxy, tunEnable, isStart, locale, brightness, groups,
               selectedMap, showTrayTitle, isLoggedIn)

struct TrayTitleState {
  // Traffic is held here and not in TrayState, so a new rate changes this record and leaves
  // TrayState equal.
  Traffic traffic;
  bool showTrayTitle = false;
  bool operator==(const TrayTitleState&) const = default;
};
NORVANE_RECORD(TrayTitleState, traffic, showTrayTitle)

struct DashboardState {
  // The same widgets in another order make an unequal state, so a rearrangement counts as a
  // change.
  std::vector<DashboardWidget> dashboardWidgets;
  double contentWidth = 0;
  bool operator==(const DashboardState&) const = default;
};
NORVANE_RECORD(DashboardState, dashboardWidgets, contentWidth)

struct SelectedProxyState {
  std::string proxyName;
  std::optional<std::string> testUrl;
  bool operator==(const SelectedProxyState&) const = default;
};
NORVANE_RECORD(SelectedProxyState, proxyName, testUrl)

struct SetupState {
  std::optional<std::string> profileId;
  // Part of the comparison, so the same profile with a newer date gives an unequal state although
  // profileId has not changed.
  std::optional<std::int64_t> profileLastUpdateDate;
  OverwriteType overwriteType = OverwriteType::standard;
  std::vector<Rule> addedRules;
  std::optional<std::string> scriptContent;
  bool overrideDns = false;
  // Compared even while overrideDns is false, so an edit to it changes the state in that case too.
  Dns dns;
  bool operator==(const SetupState&) const = default;
};
NORVANE_RECORD(SetupState, profileId, profileLastUpdateDate, overwriteType, addedRules, scriptContent, overrideDns, dns)

struct NetworkDetectionState {
  bool isLoading = false;
  // Independent of isLoading: an earlier result can stay in place during a new load.
  std::optional<IpInfo> ipInfo;
  bool operator==(const NetworkDetectionState&) const = default;
};
NORVANE_RECORD(NetworkDetectionState, isLoading, ipInfo)

struct ProfilesSelectorState {
  std::vector<Profile> profiles;
  // Kept apart from the list, and nothing here guarantees that a profile with this id is in it.
  std::optional<std::string> currentProfileId;
  std::int64_t columns = 1;
  bool operator==(const ProfilesSelectorState&) const = default;
};
NORVANE_RECORD(ProfilesSelectorState, profiles, currentProfileId, columns)

// The layout for a content width: mobile up to 600, laptop up to 840, desktop above.
ViewMode viewModeForWidth(double contentWidth);

}  // namespace norvane
