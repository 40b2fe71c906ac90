/*
 * The listener ignores the values it is handed: the delayed call reads GlobalState when it runs.
 * flush() and the destructor cancel the same tag.
 */
#include "app/providers/settings_saver.h"

#include "app/providers/selectors.h"

namespace norvane {

SettingsSaver::SettingsSaver(ProviderContainer& container, Debouncer& debouncer,
                             std::function<void(const Config&)> save)
    : container_(container), debouncer_(debouncer), save_(std::move(save)) {
  subscription_ = container_.listen(configStateProvider(), [this](const Config&, const Config&) {
    debouncer_.call(
        FunctionTag::savePreferences, [this] { save_(container_.globalState().config); }, kSaveDelay);
  });
}

// The waiting callback captures this, so it is cancelled before the members go.
SettingsSaver::~SettingsSaver() { debouncer_.cancel(FunctionTag::savePreferences); }

void SettingsSaver::flush() {
  debouncer_.cancel(FunctionTag::savePreferences);
  save_(container_.globalState().config);
}

}  // namespace norvane
