#include "app/plugins/window_ext_plugin.h"

namespace norvane {

void WindowExtPlugin::registerWith(MethodChannels& channels) {
  unregister();
  shared_ = new WindowExtPlugin(channels);
}

void WindowExtPlugin::unregister() {
  delete shared_;
  shared_ = nullptr;
}

void WindowExtPlugin::sendShouldTerminate() const { channels_.invoke(kChannel, QStringLiteral("shouldTerminate")); }

}  // namespace norvane
