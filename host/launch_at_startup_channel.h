// The host's side of the channel "launch_at_startup": reads and switches the
// login item for the UI.
#pragma once

#include "app/plugins/method_channels.h"
#include "host/login_item.h"

namespace norvane {

inline const QString kLaunchAtStartupChannel = QStringLiteral("launch_at_startup");

// "launchAtStartupIsEnabled" answers the state; "launchAtStartupSetEnabled"
// with {"setEnabledValue": bool} switches it and answers nothing. `loginItem`
// must outlive the handler.
MethodHandler launchAtStartupHandler(LoginItem& loginItem);

}  // namespace norvane
