/*
 * Computes the app's derived state from the notifiers: a selector's function reads other providers
 * through `w.watch`, and those reads link the selectors into a graph. Groups pass through a copy
 * without current choices, the mode filter and the search filter before they reach the page and
 * tray states. Choices start in the current profile and lead to the resolved node, its description
 * and its delay, while the view width leads to layout classes and column counts. The rules that
 * need no provider are plain functions, which can be called without a container. Selectors without
 * arguments are built once, and those with arguments are built on each call under a name that
 * carries the arguments.
 */
#include "app/providers/selectors.h"

#include <algorithm>
#include <cmath>

#include "app/navigation/navigation.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/proxy_sort.h"

namespace norvane {
namespace {

// The argument's text becomes part of the name, so members of one family with different arguments
// can be told apart. The type of the argument needs a `toText` overload.
template <class T>
std::string keyed(std::string_view name, const T& argument) {
  return std::string(name) + "(" + toText(argument) + ")";
}

// A selector of one part of a provider's value: its watchers recompute only
// when that part changes.
template <class T, class P, class F>
Selector<T> part(std::string name, const P& provider, F pick) {
  // The function outlives this call, so it captures the provider and `pick` by value. `T(...)`
  // turns whatever `pick` returns into a value of the selector's own type.
  return Selector<T>{std::move(name), [provider, pick](Watcher& w) { return T(pick(w.watch(provider))); }};
}

// The selector is a local static, built on the first call, so selectors can refer to each other
// whatever their order in the program. The function's name doubles as the provider's name. The
// body is variadic because the preprocessor splits a lambda at commas inside braces, and
// `__VA_ARGS__` joins it again. `Type` has no such help: a type with a comma, such as a map or a
// tuple, needs an alias first.
#define NORVANE_SELECTOR(Type, Function, ...)                     \
  const Selector<Type>& Function() {                              \
    static const Selector<Type> selector{#Function, __VA_ARGS__}; \
    return selector;                                              \
  }

// Narrows the engine config to its mode, so that an edit to the DNS or a port does not reach the
// group list.
const Selector<Mode>& modeOnly() {
  static const auto s = part<Mode>("patchTravineConfigProvider.mode", patchTravineConfigProvider(),
                                   [](const TravineConfig& c) { return c.mode; });
  return s;
}

// Sets each current choice, of groups and of members, to the same blank text, so two lists that
// differ only in choices compare equal. The lambda takes the list by value, so the provider's own
// groups keep their choices.
const Selector<std::vector<Group>>& groupsStructure() {
  static const auto s = part<std::vector<Group>>("groupsProvider.structure", groupsProvider(), [](auto groups) {
    for (Group& group : groups) {
      group.now = "";
      for (Proxy& proxy : group.all) proxy.now = "";
    }
    return groups;
  });
  return s;
}

const Selector<ProxiesStyle>& proxiesStyle() {
  static const auto s = part<ProxiesStyle>("proxiesStyle", proxiesStyleSettingProvider(), [](auto v) { return v; });
  return s;
}

const Selector<std::string>& appTestUrl() {
  static const auto s = part<std::string>("appSettingProvider.testUrl", appSettingProvider(),
                                          [](const AppSettingProps& p) { return p.testUrl; });
  return s;
}

}  // namespace

// ---- groups, proxies and profiles -----------------------------------------

std::vector<Group> groupsForMode(Mode mode, std::vector<Group> groups) {
  // Only rule mode leaves the switch and reaches the filter below, which keeps the order of the
  // groups that remain.
  switch (mode) {
    case Mode::direct:
      return {};
    case Mode::global:
      return groups;
    case Mode::rule:
      break;
  }
  std::erase_if(groups, [](const Group& g) { return g.hidden.value_or(false) || g.name == "GLOBAL"; });
  return groups;
}

// An empty query returns the state as it is, groups without members included. With any other
// query, a group that had no members to begin with is dropped too. Each group is copied before its
// members are erased, since the input is const.
GroupsState filterGroups(const GroupsState& state, const std::string& query) {
  if (query.empty()) return state;
  // Query and names are both lowered through QString, which also folds letters outside ASCII; "HK"
  // finds "hk-01" and "Fast HK 2".
  const auto lower = QString::fromStdString(query).toLower();
  GroupsState filtered;
  for (Group group : state.value) {
    std::erase_if(group.all, [&](const Proxy& p) { return !QString::fromStdString(p.name).toLower().contains(lower); });
    if (!group.all.empty()) filtered.value.push_back(std::move(group));
  }
  return filtered;
}

// The base is one column per started 250 units, but at least 2, and the layout then shifts it by
// one. A width of 1000 gives 4, so 3 loose and 5 tight. A width of 250 gives 1, raised to 2, so 1
// loose and 3 tight. The minimum of 2 is what keeps the loose layout from reaching 0.
std::int64_t proxiesColumns(double contentWidth, ProxiesLayout layout) {
  const auto n = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(contentWidth / 250)), 2);
  switch (layout) {
    case ProxiesLayout::loose:
      return n - 1;
    case ProxiesLayout::tight:
      return n + 1;
    case ProxiesLayout::standard:
      break;
  }
  return n;
}

// Rounds down, unlike the proxies grid, so a column gets at least 280 units unless there is only
// one: 1000 gives 3, and 250 gives 0, raised to 1.
std::int64_t profilesColumns(double contentWidth) {
  return std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(contentWidth / 280)), 1);
}

// Built on the narrowed mode and the blanked groups. Whoever needs the engine's current choice
// must read `groupsProvider` instead, because `now` is blank in this value.
NORVANE_SELECTOR(GroupsState, currentGroupsStateProvider,
                 [](Watcher& w) { return GroupsState{groupsForMode(w.watch(modeOnly()), w.watch(groupsStructure()))}; })

Selector<GroupsState> filterGroupsStateProvider(const std::string& query) {
  // The query is captured by value, as the caller's string may be gone when the function runs.
  return Selector<GroupsState>{keyed("filterGroupsStateProvider", query), [query](Watcher& w) {
                                 return filterGroups(w.watch(currentGroupsStateProvider()), query);
                               }};
}

NORVANE_SELECTOR(std::int64_t, getProxiesColumnsProvider, [](Watcher& w) {
  // With a view of 1200 and a side bar of 200 the content is 1000 wide, which makes 4 columns in
  // the standard layout.
  return proxiesColumns(w.watch(contentWidthProvider()), w.watch(proxiesStyle()).layout);
})

NORVANE_SELECTOR(ProxiesListState, proxiesListStateProvider, [](Watcher& w) {
  // The query is read first because it decides which member of the filter family to watch.
  const auto& query = w.watch(queryProvider(QueryTag::proxies));
  return ProxiesListState{w.watch(filterGroupsStateProvider(query)).value, w.watch(unfoldSetProvider()),
                          w.watch(proxiesStyle()).cardType, w.watch(getProxiesColumnsProvider())};
})

NORVANE_SELECTOR(ProxiesTabState, proxiesTabStateProvider, [](Watcher& w) {
  const auto& query = w.watch(queryProvider(QueryTag::proxies));
  // Without a current profile the tab state carries no current group name, and the page has to
  // choose a tab itself.
  const auto& profile = w.watch(currentProfileProvider());
  return ProxiesTabState{w.watch(filterGroupsStateProvider(query)).value,
                         profile ? profile->currentGroupName : std::nullopt, w.watch(proxiesStyle()).cardType,
                         w.watch(getProxiesColumnsProvider())};
})

using TabControllerState = VM2<std::vector<std::string>, std::optional<std::string>>;
NORVANE_SELECTOR(TabControllerState, proxiesTabControllerStateProvider, [](Watcher& w) {
  // Keeps only the group names and the current one, so a change that touches just members, card
  // type or columns yields an equal value.
  const auto& state = w.watch(proxiesTabStateProvider());
  std::vector<std::string> names;
  for (const Group& group : state.groups) names.push_back(group.name);
  return TabControllerState{names, state.currentGroupName};
})

NORVANE_SELECTOR(ProfilesSelectorState, profilesSelectorStateProvider, [](Watcher& w) {
  // The width enters only as a column count: going from 600 to 800 stays at 2 columns, so the
  // value is unchanged.
  return ProfilesSelectorState{w.watch(profilesProvider()), w.watch(currentProfileIdProvider()),
                               profilesColumns(w.watch(contentWidthProvider()))};
})

NORVANE_SELECTOR(std::optional<Profile>, currentProfileProvider, [](Watcher& w) {
  // Empty when no profile is selected or the selected id matches none. The selectors that build on
  // it have to handle that case, as the map and the set below do by falling back to empty
  // containers.
  return getProfile(w.watch(profilesProvider()), w.watch(currentProfileIdProvider()));
})

Selector<std::optional<Profile>> profileProvider(const std::string& profileId) {
  return Selector<std::optional<Profile>>{keyed("profileProvider", profileId), [profileId](Watcher& w) {
                                            return getProfile(w.watch(profilesProvider()), profileId);
                                          }};
}

Selector<std::optional<Overwrite>> profileOverwriteProvider(const std::string& profileId) {
  return Selector<std::optional<Overwrite>>{keyed("profileOverwriteProvider", profileId),
                                            [profileId](Watcher& w) -> std::optional<Overwrite> {
                                              const auto& profile = w.watch(profileProvider(profileId));
                                              // An unknown profile gives no value, whereas a known
                                              // profile without edits gives a default `Overwrite`;
                                              // callers can tell the two apart.
                                              if (!profile) return std::nullopt;
                                              return profile->overwrite;
                                            }};
}

using SelectedMap = std::map<std::string, std::string>;
NORVANE_SELECTOR(SelectedMap, selectedMapProvider, [](Watcher& w) {
  const auto& profile = w.watch(currentProfileProvider());
  // The empty map lets lookups treat "no profile" and "no choice stored" alike.
  return profile ? profile->selectedMap : SelectedMap{};
})

NORVANE_SELECTOR(std::set<std::string>, unfoldSetProvider, [](Watcher& w) {
  const auto& profile = w.watch(currentProfileProvider());
  return profile ? profile->unfoldSet : std::set<std::string>{};
})

Selector<std::optional<std::string>> getProxyNameProvider(const std::string& groupName) {
  return Selector<std::optional<std::string>>{keyed("getProxyNameProvider", groupName),
                                              [groupName](Watcher& w) -> std::optional<std::string> {
                                                const auto& map = w.watch(selectedMapProvider());
                                                auto it = map.find(groupName);
                                                // No entry gives no value, which differs from an
                                                // entry holding an empty string.
                                                if (it == map.end()) return std::nullopt;
                                                return it->second;
                                              }};
}

Selector<std::optional<std::string>> getSelectedProxyNameProvider(const std::string& groupName) {
  return Selector<std::optional<std::string>>{
      keyed("getSelectedProxyNameProvider", groupName), [groupName](Watcher& w) -> std::optional<std::string> {
        // Reads the groups with their choices still in place, so a new `now` from the engine
        // reaches this selector even though the group list above stays equal. An unknown group
        // ends here, before the stored choice is watched.
        const auto group = getGroup(w.watch(groupsProvider()), groupName);
        if (!group) return std::nullopt;
        // The group settles which of the two counts, the stored choice or its own `now`. A missing
        // choice is passed as empty text, and a selector with `now` "a" then reports "a".
        return group->getCurrentSelectedName(w.watch(getProxyNameProvider(groupName)).value_or(""));
      }};
}

Selector<SelectedProxyState> realSelectedProxyStateProvider(const std::string& proxyName) {
  // Needs the groups with their choices, since the walk follows `now` for url-test groups and the
  // stored map for selectors.
  return Selector<SelectedProxyState>{keyed("realSelectedProxyStateProvider", proxyName), [proxyName](Watcher& w) {
                                        return computeRealSelectedProxyState(proxyName, w.watch(groupsProvider()),
                                                                             w.watch(selectedMapProvider()));
                                      }};
}

Selector<std::string> getRealTestUrlProvider(const std::optional<std::string>& testUrl) {
  return Selector<std::string>{keyed("getRealTestUrlProvider", testUrl), [testUrl](Watcher& w) {
                                 // A given URL returns before the app setting is watched, so edits
                                 // to that setting leave this selector alone.
                                 if (testUrl && !testUrl->empty()) return *testUrl;
                                 return w.watch(appTestUrl());
                               }};
}

Selector<std::string> getProxyDescProvider(const Proxy& proxy) {
  return Selector<std::string>{keyed("getProxyDescProvider", proxy), [proxy](Watcher& w) {
                                 // The type is tested before the groups are looked up, so a plain
                                 // node neither watches the groups nor resolves anything. A group
                                 // type whose name matches no group also falls back to the bare
                                 // type. For "Inner" of type "Selector" with N stored, the result
                                 // is "Selector(N)".
                                 const auto types = groupTypeValueList();
                                 const bool isGroupType =
                                     std::find(types.begin(), types.end(), proxy.type) != types.end();
                                 if (isGroupType && getGroup(w.watch(groupsProvider()), proxy.name)) {
                                   const auto& state = w.watch(realSelectedProxyStateProvider(proxy.name));
                                   // The two branches differ in kind, so the conditional makes a
                                   // temporary string. Binding it to a const reference keeps it
                                   // alive to the end of the block.
                                   const auto& name = state.proxyName.empty() ? std::string("*") : state.proxyName;
                                   return proxy.type + "(" + name + ")";
                                 }
                                 return proxy.type;
                               }};
}

Selector<std::optional<std::int64_t>> getDelayProvider(const std::string& proxyName,
                                                       const std::optional<std::string>& testUrl) {
  // `keyed` takes a single argument, so this name is put together by hand. Both the proxy and the
  // URL must be in it, because the delay depends on both.
  const std::string name = "getDelayProvider(" + proxyName + ", " + toText(testUrl) + ")";
  return Selector<std::optional<std::int64_t>>{name, [proxyName, testUrl](Watcher& w) -> std::optional<std::int64_t> {
                                                 const auto& url = w.watch(getRealTestUrlProvider(testUrl));
                                                 const auto& state = w.watch(realSelectedProxyStateProvider(proxyName));
                                                 // The URL has three sources in falling priority: the
                                                 // innermost group passed while resolving, the
                                                 // `testUrl` argument, and the app setting.
                                                 const auto key = effectiveTestUrl(state, url);
                                                 const auto& map = w.watch(delayDataSourceProvider());
                                                 // Looks up the URL first and then the resolved node,
                                                 // not the name passed in, so a group reports the
                                                 // delay of the node behind it. An unknown URL, an
                                                 // unknown node and a stored empty delay all come out
                                                 // as no value; stored numbers pass through
                                                 // unchanged, 0 and negative ones included.
                                                 auto byUrl = map.find(key);
                                                 if (byUrl == map.end()) return std::nullopt;
                                                 auto byName = byUrl->second.find(state.proxyName);
                                                 if (byName == byUrl->second.end()) return std::nullopt;
                                                 return byName->second;
                                               }};
}

using NeedUpdateGroups = VM3<bool, std::int64_t, ProxiesSortType>;
NORVANE_SELECTOR(NeedUpdateGroups, needUpdateGroupsProvider, [](Watcher& w) {
  // The page enters as a flag, so moving between two other pages changes nothing, while entering
  // or leaving the proxies page does.
  return NeedUpdateGroups{w.watch(currentPageLabelProvider()) == PageLabel::proxies, w.watch(sortNumProvider()),
                          w.watch(proxiesStyle()).sortType};
})

// ---- layout, navigation, tray and engine set-up ----------------------------

double overlayTopOffset(bool isMobileView, std::int64_t version) {
  // The extra 28 needs both conditions: version 14 on a mobile view gives 84, while version 10, or
  // a wider view, stays at 56.
  return 56 + (version > 10 && isMobileView ? 28 : 0);
}

QRgb colorSchemeSeed(const ThemeProps& theme, const GlobalState& state, std::optional<QRgb> color, bool ignoreConfig) {
  // The checks are for presence and not for value, so a colour of 0 counts as given. An explicit
  // colour wins even when `ignoreConfig` is set, because that flag skips only the theme's colour.
  if (color) return *color;
  if (!ignoreConfig && theme.primaryColor) return static_cast<QRgb>(*theme.primaryColor);
  if (state.corePalette) return state.corePalette->rgba();
  return state.accentColor.rgba();
}

// Keeps no copy of the flag: the getter and the setter both go to the field in `GlobalState`.
const StateProvider<bool>& isLoggedInProvider() {
  static const StateProvider<bool> provider{
      "isLoggedInProvider",
      [](const GlobalState& state) { return state.isLoggedIn; },
      [](GlobalState& state, const bool& value) { state.isLoggedIn = value; },
  };
  return provider;
}

// Cuts the height off, so a resize that changes only the height leaves the width and all that is
// derived from it as they were.
NORVANE_SELECTOR(double, viewWidthProvider, [](Watcher& w) { return w.watch(viewSizeProvider()).width; })
NORVANE_SELECTOR(ViewMode, viewModeProvider, [](Watcher& w) { return viewModeForWidth(w.watch(viewWidthProvider())); })
NORVANE_SELECTOR(bool, isMobileViewProvider, [](Watcher& w) { return w.watch(viewModeProvider()) == ViewMode::mobile; })
NORVANE_SELECTOR(double, contentWidthProvider,
                 [](Watcher& w) { return w.watch(viewWidthProvider()) - w.watch(sideWidthProvider()); })
NORVANE_SELECTOR(double, overlayTopOffsetProvider, [](Watcher& w) {
  // The result is dropped on purpose; the call only makes the view size a dependency. The offset
  // itself is decided by the mobile flag and the version.
  w.watch(viewSizeProvider());
  return overlayTopOffset(w.watch(isMobileViewProvider()), w.watch(versionProvider()));
})

using LayoutChange = VM2<double, TextScale>;
NORVANE_SELECTOR(LayoutChange, layoutChangeProvider, [](Watcher& w) {
  // Takes only the text scale out of the theme, so a new theme colour does not count as a layout
  // change.
  return LayoutChange{w.watch(viewWidthProvider()), w.watch(themeSettingProvider()).textScale};
})

NORVANE_SELECTOR(bool, isStartProvider, [](Watcher& w) { return w.watch(runTimeProvider()).has_value(); })

NORVANE_SELECTOR(Config, configStateProvider, [](Watcher& w) {
  // Reassembles the full config from the separate notifiers, with one watch for each field. A
  // field added to `Config` needs a line here as well, or it would keep its default and its
  // changes would go unnoticed.
  Config config;
  config.appSetting = w.watch(appSettingProvider());
  config.profiles = w.watch(profilesProvider());
  config.hotKeyActions = w.watch(hotKeyActionsProvider());
  config.currentProfileId = w.watch(currentProfileIdProvider());
  config.overrideDns = w.watch(overrideDnsProvider());
  config.dav = w.watch(appDAVSettingProvider());
  config.networkProps = w.watch(networkSettingProvider());
  config.vpnProps = w.watch(vpnSettingProvider());
  config.themeProps = w.watch(themeSettingProvider());
  config.proxiesStyle = w.watch(proxiesStyleSettingProvider());
  config.windowProps = w.watch(windowSettingProvider());
  config.patchTravineConfig = w.watch(patchTravineConfigProvider());
  config.scripts = w.watch(scriptsProvider());
  config.rules = w.watch(rulesProvider());
  return config;
})

NORVANE_SELECTOR(NavigationItemsState, navigationItemsStateProvider, [](Watcher& w) {
  const auto& setting = w.watch(appSettingProvider());
  const bool isInit = w.watch(initProvider());
  // Until `initProvider` is true, having a profile stands in for having proxies. After that the
  // shown groups decide, so direct mode, which shows none, counts as having no proxies. Only the
  // branch taken is watched.
  const bool hasProxies =
      isInit ? !w.watch(currentGroupsStateProvider()).value.empty() : !w.watch(profilesProvider()).empty();
  NavigationInputs inputs{hasProxies,           setting.openConnections, setting.openLogs,
                          setting.openProfiles, setting.openProxies,     setting.openRequests};
  return NavigationItemsState{Navigation::instance().getItems(inputs)};
})

NORVANE_SELECTOR(NavigationItemsState, currentNavigationItemsStateProvider, [](Watcher& w) {
  // Knows two modes where the view has three classes: 600 is still mobile, and anything wider,
  // laptop widths included, uses the desktop items.
  const auto& mode = w.watch(viewWidthProvider()) <= 600 ? NavigationItemMode::mobile : NavigationItemMode::desktop;
  // `items` is a copy, so erasing from it leaves the shared navigation state whole for the other
  // selectors that read it.
  auto items = w.watch(navigationItemsStateProvider()).value;
  std::erase_if(items, [&](const NavigationItem& item) {
    return std::find(item.modes.begin(), item.modes.end(), mode) == item.modes.end();
  });
  return NavigationItemsState{items};
})

NORVANE_SELECTOR(NavigationState, navigationStateProvider, [](Watcher& w) {
  return NavigationState{w.watch(currentPageLabelProvider()), w.watch(currentNavigationItemsStateProvider()).value,
                         w.watch(viewModeProvider()), w.watch(appSettingProvider()).locale};
})

NORVANE_SELECTOR(MoreToolsSelectorState, moreToolsSelectorStateProvider, [](Watcher& w) {
  const bool mobile = w.watch(viewModeProvider()) == ViewMode::mobile;
  auto items = w.watch(navigationItemsStateProvider()).value;
  std::erase_if(items, [&](const NavigationItem& item) {
    const auto has = [&](NavigationItemMode m) {
      return std::find(item.modes.begin(), item.modes.end(), m) != item.modes.end();
    };
    // An item needs the `more` mode, and one that also has `desktop` stays only in a mobile view.
    // So {mobile, more} is kept at any width, {desktop, more} only on mobile, and {desktop} never.
    return !(has(NavigationItemMode::more) && (!has(NavigationItemMode::desktop) || mobile));
  });
  return MoreToolsSelectorState{items};
})

NORVANE_SELECTOR(DashboardState, dashboardStateProvider, [](Watcher& w) {
  return DashboardState{w.watch(appSettingProvider()).dashboardWidgets, w.watch(contentWidthProvider())};
})

using CheckIp = VM2<std::int64_t, bool>;
NORVANE_SELECTOR(CheckIp, checkIpProvider, [](Watcher& w) {
  const auto& widgets = w.watch(dashboardStateProvider()).dashboardWidgets;
  // The widget list is reduced to one flag. Width changes and edits to other widgets rerun this
  // through the dashboard state but give an equal pair, so only the counter or this widget coming
  // or going is reported.
  const bool shown = std::find(widgets.begin(), widgets.end(), DashboardWidget::networkDetection) != widgets.end();
  return CheckIp{w.watch(checkIpNumProvider()), shown};
})

NORVANE_SELECTOR(UpdateParams, updateParamsProvider, [](Watcher& w) {
  const auto& routeMode = w.watch(networkSettingProvider()).routeMode;
  const auto& patch = w.watch(patchTravineConfigProvider());
  // The tun settings are first combined with the route mode, so a change of route mode can alter
  // these parameters without an edit to the engine config.
  return UpdateParams{patch.tun.getRealTun(routeMode),
                      patch.mixedPort,
                      patch.allowLan,
                      patch.findProcessMode,
                      patch.mode,
                      patch.logLevel,
                      patch.ipv6,
                      patch.tcpConcurrent,
                      patch.externalController,
                      patch.unifiedDelay};
})

NORVANE_SELECTOR(ProxyState, proxyStateProvider, [](Watcher& w) {
  const auto& network = w.watch(networkSettingProvider());
  return ProxyState{w.watch(isStartProvider()), network.systemProxy, network.bypassDomain,
                    w.watch(patchTravineConfigProvider()).mixedPort};
})

NORVANE_SELECTOR(TrayState, trayStateProvider, [](Watcher& w) {
  const auto& patch = w.watch(patchTravineConfigProvider());
  const auto& setting = w.watch(appSettingProvider());
  TrayState state;
  state.mode = patch.mode;
  state.port = patch.mixedPort;
  state.autoLaunch = setting.autoLaunch;
  state.systemProxy = w.watch(networkSettingProvider()).systemProxy;
  state.tunEnable = patch.tun.enable;
  state.isStart = w.watch(isStartProvider());
  state.locale = setting.locale;
  state.brightness = w.watch(systemBrightnessProvider());
  // These groups have blank choices, so a menu has to take the current member from `selectedMap`,
  // set on the next line. That map also lets a newly stored choice change the tray state.
  state.groups = w.watch(currentGroupsStateProvider()).value;
  state.selectedMap = w.watch(selectedMapProvider());
  state.showTrayTitle = setting.showTrayTitle;
  state.isLoggedIn = w.watch(isLoggedInProvider());
  return state;
})

NORVANE_SELECTOR(TrayTitleState, trayTitleStateProvider, [](Watcher& w) {
  const auto& traffics = w.watch(trafficsProvider());
  // Shows the newest sample, the last in the list. The check for an empty list is needed because
  // `back()` on one is undefined.
  return TrayTitleState{traffics.empty() ? Traffic{} : traffics.back(), w.watch(appSettingProvider()).showTrayTitle};
})

using NeedSetup = VM4<std::optional<std::string>, std::string, std::optional<Dns>, bool>;
NORVANE_SELECTOR(NeedSetup, needSetupProvider, [](Watcher& w) {
  const bool overrideDns = w.watch(overrideDnsProvider());
  std::optional<Dns> dns;
  // The DNS settings are included, and watched, only while the override is on. With it off the
  // field stays empty, so DNS edits give an equal value and call for no new set-up.
  if (overrideDns) dns = w.watch(patchTravineConfigProvider()).dns;
  return NeedSetup{w.watch(currentProfileIdProvider()), "", dns, w.watch(networkSettingProvider()).appendSystemDns};
})

Selector<SetupState> setupStateProvider(const std::optional<std::string>& profileId) {
  return Selector<SetupState>{keyed("setupStateProvider", profileId), [profileId](Watcher& w) {
                                // The results of these watches are dropped. `getSetupState`
                                // collects the data itself from the global state, so the watches
                                // are what makes the selector run again. A source it reads without
                                // a watch here would leave an old value standing.
                                if (profileId) w.watch(profileProvider(*profileId));
                                w.watch(patchTravineConfigProvider());
                                w.watch(overrideDnsProvider());
                                w.watch(scriptsProvider());
                                w.watch(rulesProvider());
                                return w.globalState().getSetupState(profileId);
                              }};
}

using AutoSetSystemDns = VM2<bool, bool>;
NORVANE_SELECTOR(AutoSetSystemDns, autoSetSystemDnsStateProvider, [](Watcher& w) {
  // `&&` stops early, so the tun flag is watched only while the engine runs. Starting the engine
  // reruns the function, which then picks up the flag.
  const bool running = w.watch(isStartProvider()) && w.watch(realTunEnableProvider());
  return AutoSetSystemDns{running, w.watch(networkSettingProvider()).autoSetSystemDns};
})

Selector<QRgb> colorSchemeSeedProvider(std::optional<QRgb> color, bool ignoreConfig) {
  // Writes out both arguments, with the colour in decimal or "null": 0xFF000001 without
  // `ignoreConfig` gives "colorSchemeSeedProvider(4278190081, false)".
  const std::string name = "colorSchemeSeedProvider(" + (color ? std::to_string(*color) : std::string("null")) + ", " +
                           (ignoreConfig ? "true" : "false") + ")";
  return Selector<QRgb>{name, [color, ignoreConfig](Watcher& w) {
                          // The theme setting is the one provider watched here; the palette and
                          // the accent are read straight from `GlobalState`.
                          return colorSchemeSeed(w.watch(themeSettingProvider()), w.globalState(), color, ignoreConfig);
                        }};
}

Selector<HotKeyAction> getHotKeyActionProvider(HotAction action) {
  return Selector<HotKeyAction>{keyed("getHotKeyActionProvider", action), [action](Watcher& w) {
                                  // The first entry for the action wins. An action without an
                                  // entry yields one with no key and no modifiers, so callers
                                  // always get a usable record.
                                  for (const auto& entry : w.watch(hotKeyActionsProvider())) {
                                    if (entry.action == action) return entry;
                                  }
                                  return HotKeyAction{action, std::nullopt, {}};
                                }};
}

#undef NORVANE_SELECTOR

}  // namespace norvane
