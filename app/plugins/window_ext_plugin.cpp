#include "app/plugins/window_ext_plugin.h"

namespace norvane {
namespace {

// Defined here rather than inline in the header, so that the host program and
// the UI library see the one instance inside the library.
WindowExtPlugin* shared = nullptr;

}  // namespace

WindowExtPlugin* WindowExtPlugin::sharedInstance() { return shared; }

void WindowExtPlugin::registerWith(MethodChannels& channels) {
  unregister();
  shared = new WindowExtPlugin(channels);
}

void WindowExtPlugin::unregister() {
  delete shared;
  shared = nullptr;
}

void WindowExtPlugin::sendShouldTerminate() const { channels_.invoke(kChannel, QStringLiteral("shouldTerminate")); }

}  // namespace norvane
