#include "app/window/window_ext_manager.h"

#include "app/plugins/method_channels.h"
#include "app/plugins/window_ext_plugin.h"

namespace norvane {

WindowExtManager& WindowExtManager::instance() {
  static WindowExtManager manager;
  return manager;
}

void WindowExtManager::attach(MethodChannels& channels) {
  // The registry served before may be gone with its host: it is not touched.
  channels_ = &channels;
  channels.setHandler(WindowExtPlugin::kChannel, [this](const QString& method, const QVariant&) {
    if (method == QStringLiteral("shouldTerminate")) {
      const auto listeners = listeners_;
      for (WindowExtListener* listener : listeners) listener->onShouldTerminate();
    }
    // "taskbarCreated" and anything else: nothing to do.
    return MethodResult::success();
  });
}

void WindowExtManager::detach() {
  if (channels_) channels_->setHandler(WindowExtPlugin::kChannel, {});
  channels_ = nullptr;
}

void WindowExtManager::addListener(WindowExtListener* listener) { listeners_.push_back(listener); }

void WindowExtManager::removeListener(WindowExtListener* listener) { std::erase(listeners_, listener); }

}  // namespace norvane
