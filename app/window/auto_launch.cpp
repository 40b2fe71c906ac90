/*
 * Reads and switches the login item over a method channel. Both writing paths start with
 * isEnable(), so a failed read ends them before anything is written.
 */
#include "app/window/auto_launch.h"

#include <QVariantMap>

#include "app/common/app_error.h"
#include "app/plugins/method_channels.h"

namespace norvane {

Outcome<bool> AutoLaunch::isEnable() const {
  const MethodResult result = channels_.invoke(kChannel, QStringLiteral("launchAtStartupIsEnabled"));
  if (!result.isSuccess()) {
    return std::unexpected(result.kind == MethodResult::Kind::NotImplemented ? QStringLiteral("not implemented")
                                                                             : result.errorMessage);
  }
  // toBool() would turn an absent or unrelated value into a plausible state, so a wrong type is an
  // error.
  if (result.value.typeId() != QMetaType::Bool) return std::unexpected(QStringLiteral("no login-item state"));
  return result.value.toBool();
}

Outcome<bool> AutoLaunch::setEnabled(bool value) {
  auto current = isEnable();
  if (!current) return std::unexpected(current.error());
  if (*current != value) {
    // The write's own outcome is not awaited by the callers.
    channels_.invoke(kChannel, QStringLiteral("launchAtStartupSetEnabled"),
                     QVariantMap{{QStringLiteral("setEnabledValue"), value}});
  }
  return true;
}

Outcome<void> AutoLaunch::updateStatus(bool wanted) {
  auto current = isEnable();
  if (!current) return std::unexpected(current.error());
  if (*current == wanted) return {};
  // enable() and disable() read the state again in setEnabled(), so a change costs three channel
  // calls: two reads and one write.
  if (wanted) {
    enable();
  } else {
    disable();
  }
  return {};
}

}  // namespace norvane
