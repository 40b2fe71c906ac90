// The derived state of the app: selectors over the notifiers, each published
// as a provider (or a family of providers keyed by its arguments). Watchers
// are told only of values that differ from the previous one.
#pragma once

#include <QRgb>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/channel_records.h"
#include "app/models/value_tuple.h"
#include "app/providers/container.h"

namespace norvane {

// ---- groups, proxies and profiles -----------------------------------------

// The groups the proxies page shows for the engine mode: none in direct mode,
// all in global mode, else the groups not hidden other than "GLOBAL". A group
// without a hidden flag is shown. Current members are blanked, so a change of
// a group's choice does not recompute it.
std::vector<Group> groupsForMode(Mode mode, std::vector<Group> groups);
// Members whose name contains the query (any case); groups left empty drop.
GroupsState filterGroups(const GroupsState& state, const std::string& query);
std::int64_t proxiesColumns(double contentWidth, ProxiesLayout layout);
std::int64_t profilesColumns(double contentWidth);

const Selector<GroupsState>& currentGroupsStateProvider();
Selector<GroupsState> filterGroupsStateProvider(const std::string& query);
const Selector<ProxiesListState>& proxiesListStateProvider();
const Selector<ProxiesTabState>& proxiesTabStateProvider();
const Selector<VM2<std::vector<std::string>, std::optional<std::string>>>& proxiesTabControllerStateProvider();
const Selector<std::int64_t>& getProxiesColumnsProvider();
const Selector<ProfilesSelectorState>& profilesSelectorStateProvider();
const Selector<std::optional<Profile>>& currentProfileProvider();
Selector<std::optional<Profile>> profileProvider(const std::string& profileId);
Selector<std::optional<Overwrite>> profileOverwriteProvider(const std::string& profileId);
const Selector<std::map<std::string, std::string>>& selectedMapProvider();
const Selector<std::set<std::string>>& unfoldSetProvider();
Selector<std::optional<std::string>> getProxyNameProvider(const std::string& groupName);
Selector<std::optional<std::string>> getSelectedProxyNameProvider(const std::string& groupName);
Selector<SelectedProxyState> realSelectedProxyStateProvider(const std::string& proxyName);
Selector<std::string> getRealTestUrlProvider(const std::optional<std::string>& testUrl);
Selector<std::string> getProxyDescProvider(const Proxy& proxy);
Selector<std::optional<std::int64_t>> getDelayProvider(const std::string& proxyName,
                                                       const std::optional<std::string>& testUrl);
const Selector<VM3<bool, std::int64_t, ProxiesSortType>>& needUpdateGroupsProvider();

// ---- layout, navigation, tray and engine set-up ----------------------------

double overlayTopOffset(bool isMobileView, std::int64_t version);
// The seed of the colour scheme: `color`, else (unless `ignoreConfig`) the
// theme's primary colour, else the platform palette's primary, else the accent.
QRgb colorSchemeSeed(const ThemeProps& theme, const GlobalState& state, std::optional<QRgb> color, bool ignoreConfig);

// The panel session's signed-in flag, as far as the tray reads it.
const StateProvider<bool>& isLoggedInProvider();

const Selector<double>& viewWidthProvider();
const Selector<ViewMode>& viewModeProvider();
const Selector<bool>& isMobileViewProvider();
const Selector<double>& contentWidthProvider();
const Selector<double>& overlayTopOffsetProvider();
const Selector<VM2<double, TextScale>>& layoutChangeProvider();
const Selector<bool>& isStartProvider();
const Selector<Config>& configStateProvider();
const Selector<NavigationItemsState>& navigationItemsStateProvider();
const Selector<NavigationItemsState>& currentNavigationItemsStateProvider();
const Selector<NavigationState>& navigationStateProvider();
const Selector<MoreToolsSelectorState>& moreToolsSelectorStateProvider();
const Selector<DashboardState>& dashboardStateProvider();
const Selector<VM2<std::int64_t, bool>>& checkIpProvider();
const Selector<UpdateParams>& updateParamsProvider();
const Selector<ProxyState>& proxyStateProvider();
const Selector<TrayState>& trayStateProvider();
const Selector<TrayTitleState>& trayTitleStateProvider();
const Selector<VM4<std::optional<std::string>, std::string, std::optional<Dns>, bool>>& needSetupProvider();
Selector<SetupState> setupStateProvider(const std::optional<std::string>& profileId);
const Selector<VM2<bool, bool>>& autoSetSystemDnsStateProvider();
Selector<QRgb> colorSchemeSeedProvider(std::optional<QRgb> color, bool ignoreConfig);
Selector<HotKeyAction> getHotKeyActionProvider(HotAction action);

}  // namespace norvane
