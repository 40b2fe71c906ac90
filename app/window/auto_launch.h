// The UI's switch for launch at login, over the host's channel
// "launch_at_startup". Every write is preceded by a read and skipped when the
// login item already has the wanted state.
#pragma once

#include <QString>
#include <expected>

namespace norvane {

class MethodChannels;

class AutoLaunch {
 public:
  static inline const QString kChannel = QStringLiteral("launch_at_startup");

  explicit AutoLaunch(MethodChannels& channels) : channels_(channels) {}

  // The login item's state; an error when the host gives no boolean.
  std::expected<bool, QString> isEnable() const;
  std::expected<bool, QString> enable() { return setEnabled(true); }
  std::expected<bool, QString> disable() { return setEnabled(false); }
  // Reads the state and writes `wanted` only when it differs.
  std::expected<void, QString> updateStatus(bool wanted);

 private:
  std::expected<bool, QString> setEnabled(bool value);

  MethodChannels& channels_;
};

}  // namespace norvane
