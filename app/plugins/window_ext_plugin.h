// Native side of the window-extension facility: tells the UI, on the channel
// "window_ext", that the user asked to quit. The shared instance exists once
// the host has registered its plug-ins.
#pragma once

#include "app/plugins/method_channels.h"

namespace norvane {

class WindowExtPlugin {
 public:
  static inline const QString kChannel = QStringLiteral("window_ext");

  explicit WindowExtPlugin(MethodChannels& channels) : channels_(channels) {}

  static WindowExtPlugin* sharedInstance();
  // Makes the shared instance on `channels`; unregister() removes it.
  static void registerWith(MethodChannels& channels);
  static void unregister();

  // Sends "shouldTerminate" to the UI.
  void sendShouldTerminate() const;

 private:
  MethodChannels& channels_;
};

}  // namespace norvane
