// The notifiers of the settings record Config: one provider per field, each
// mirroring every accepted change into GlobalState::config. Saving and every
// other consequence of a change is done by listeners (SettingsSaver …).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/providers/container.h"

namespace norvane {

const StateProvider<AppSettingProps>& appSettingProvider();
const StateProvider<WindowProps>& windowSettingProvider();
const StateProvider<VpnProps>& vpnSettingProvider();
const StateProvider<NetworkProps>& networkSettingProvider();
const StateProvider<ThemeProps>& themeSettingProvider();
const StateProvider<std::vector<Profile>>& profilesProvider();
const StateProvider<std::optional<std::string>>& currentProfileIdProvider();
const StateProvider<std::optional<DAV>>& appDAVSettingProvider();
const StateProvider<bool>& overrideDnsProvider();
const StateProvider<std::vector<HotKeyAction>>& hotKeyActionsProvider();
const StateProvider<ProxiesStyle>& proxiesStyleSettingProvider();
const StateProvider<std::vector<Script>>& scriptsProvider();
const StateProvider<std::vector<Rule>>& rulesProvider();
const StateProvider<TravineConfig>& patchTravineConfigProvider();

// `change` may give no value: then nothing is set, mirrored or told.
void updatePatchTravineConfig(ProviderContainer& container,
                              const std::function<std::optional<TravineConfig>(const TravineConfig&)>& change);

// Every field of `config` set through its provider, so that each listener
// hears of the change (a plain write into GlobalState would reach none).
void replaceConfig(ProviderContainer& container, const Config& config);

}  // namespace norvane
