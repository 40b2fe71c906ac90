/*
 * Builds the provider of each settings field from a pointer to a Config member: reading copies the
 * field out of GlobalState, writing assigns it back. The function name doubles as the provider
 * name, by which the container finds the live node. The two helpers at the end go through the
 * container as well, so live nodes still run their change test and their listeners.
 */
#include "app/providers/config_notifiers.h"

namespace norvane {
namespace {

template <class T>
StateProvider<T> field(std::string name, T Config::*member, ChangeTest test = ChangeTest::byValue) {
  return StateProvider<T>{
      std::move(name),
      [member](const GlobalState& state) { return state.config.*member; },
      [member](GlobalState& state, const T& value) { state.config.*member = value; },
      test,
  };
}

}  // namespace

// `##__VA_ARGS__` drops the comma when no change test is given, which leaves byValue. The static
// provider is built once, on the first call.
#define NORVANE_FIELD(Function, Type, Field, ...)                                 \
  const StateProvider<Type>& Function() {                                         \
    static const auto provider = field(#Function, &Config::Field, ##__VA_ARGS__); \
    return provider;                                                              \
  }

// The lists marked byIdentity count every set as a change, even with the same entries; the other
// fields are told only when the value differs.
NORVANE_FIELD(appSettingProvider, AppSettingProps, appSetting)
NORVANE_FIELD(windowSettingProvider, WindowProps, windowProps)
NORVANE_FIELD(vpnSettingProvider, VpnProps, vpnProps)
NORVANE_FIELD(networkSettingProvider, NetworkProps, networkProps)
NORVANE_FIELD(themeSettingProvider, ThemeProps, themeProps)
NORVANE_FIELD(profilesProvider, std::vector<Profile>, profiles, ChangeTest::byIdentity)
NORVANE_FIELD(currentProfileIdProvider, std::optional<std::string>, currentProfileId)
NORVANE_FIELD(appDAVSettingProvider, std::optional<DAV>, dav)
NORVANE_FIELD(overrideDnsProvider, bool, overrideDns)
NORVANE_FIELD(hotKeyActionsProvider, std::vector<HotKeyAction>, hotKeyActions, ChangeTest::byIdentity)
NORVANE_FIELD(proxiesStyleSettingProvider, ProxiesStyle, proxiesStyle)
NORVANE_FIELD(scriptsProvider, std::vector<Script>, scripts, ChangeTest::byIdentity)
NORVANE_FIELD(rulesProvider, std::vector<Rule>, rules, ChangeTest::byIdentity)
NORVANE_FIELD(patchTravineConfigProvider, TravineConfig, patchTravineConfig)

#undef NORVANE_FIELD

void replaceConfig(ProviderContainer& container, const Config& config) {
  // Listeners run inside each set, so one that reads other fields midway sees new values for those
  // above and old ones for those below: a listener on the profile id still finds the old profile
  // list.
  container.set(appSettingProvider(), config.appSetting);
  container.set(windowSettingProvider(), config.windowProps);
  container.set(vpnSettingProvider(), config.vpnProps);
  container.set(networkSettingProvider(), config.networkProps);
  container.set(themeSettingProvider(), config.themeProps);
  container.set(currentProfileIdProvider(), config.currentProfileId);
  container.set(profilesProvider(), config.profiles);
  container.set(appDAVSettingProvider(), config.dav);
  container.set(overrideDnsProvider(), config.overrideDns);
  container.set(hotKeyActionsProvider(), config.hotKeyActions);
  container.set(proxiesStyleSettingProvider(), config.proxiesStyle);
  container.set(scriptsProvider(), config.scripts);
  container.set(rulesProvider(), config.rules);
  container.set(patchTravineConfigProvider(), config.patchTravineConfig);
}

void updatePatchTravineConfig(ProviderContainer& container,
                              const std::function<std::optional<TravineConfig>(const TravineConfig&)>& change) {
  // The argument is a temporary copy, gone after this statement, so `change` must not keep a
  // reference to it.
  auto next = change(container.read(patchTravineConfigProvider()));
  if (next) container.set(patchTravineConfigProvider(), std::move(*next));
}

}  // namespace norvane
