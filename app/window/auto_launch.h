// The UI's switch for launch at login, over the host's channel
// "launch_at_startup". Every write is preceded by a read and skipped when the
// login item already has the wanted state.
#pragma once

#include <QString>
#include <expected>

#include "app/common/app_error.h"

namespace norvane {

class MethodChannels;

class AutoLaunch {
 public:
  static inline const QString kChannel = QStringLiteral("launch_at_startup");

  explicit AutoLaunch(MethodChannels& channels) : channels_(channels) {}

  // The login item's state; an error when the host gives no boolean.
  Outcome<bool> isEnable() const;
  Outcome<bool> enable() { return setEnabled(true); }
  Outcome<bool> disable() { return setEnabled(false); }
  // Reads the state and writes `wanted` only when it differs.
  Outcome<void> updateStatus(bool wanted);

 private:
  Outcome<bool> setEnabled(bool value);

  MethodChannels& channels_;
};

}  // namespace norvane
