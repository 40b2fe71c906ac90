// The process-wide state of the UI library: the runtime record and the
// settings record. The state container's notifiers mirror every accepted
// change here, so code that runs without the container reads the latest value.
#pragma once

#include <QColor>
#include <QDateTime>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/core/channel_records.h"
#include "app/models/config.h"
#include "app/models/view_state.h"

namespace norvane {

class GlobalState {
 public:
  static GlobalState& instance();

  AppState appState;
  Config config;
  // The core's proxy and rule providers as last queried (runtime only).
  std::vector<ExternalProvider> providers;

  // Bounds of the request, log and traffic histories in `appState`: a
  // profile change replaces the first two by empty lists of 500.
  std::size_t requestsCapacity = AppState::kMaxRequests;
  std::size_t logsCapacity = AppState::kMaxLogs;
  std::size_t trafficsCapacity = AppState::kMaxTraffics;

  // The platform's dynamic primary colour (none when the platform has no
  // palette) and its accent colour: seeds of the generated colour scheme.
  std::optional<QColor> corePalette;
  QColor accentColor = QColor(0xFF4A90E2);

  // Receives every core log line before it enters the in-memory list (the
  // diagnostic log once the app has its data folder).
  std::function<void(const Log&)> logSink;

  // Whether the panel session is signed in (the tray reads it).
  bool isLoggedIn = false;

  // When the current proxy run started; present exactly while a run exists.
  std::optional<QDateTime> startTime;
  // Set while the controller itself stops and relinks the core: the crash
  // handler reads and clears it and ignores that crash.
  bool isRestartingCore = false;
  // Set only by the headless service entry (no pause after linking the core).
  bool isService = false;
  // The inputs of the last successful engine set-up.
  std::optional<SetupState> lastSetupState;
  // The core's answer to the last engine set-up when it refused it (the
  // core then keeps the configuration it had); none after one it took.
  std::optional<QString> lastSetupRefusal;
  // When the automatic update check last prompted (memory only).
  std::optional<QDateTime> lastUpdatePromptAt;

  // A run is under way: a start time that lies before now.
  bool isStart() const;

  // The inputs of an engine set-up for the profile (or none).
  SetupState getSetupState(const std::optional<std::string>& profileId) const;
  // The same with `globalRules` in place of the settings' added rules.
  SetupState getSetupState(const std::optional<std::string>& profileId, const std::vector<Rule>& globalRules) const;
};

// Whether `current` asks for a new full set-up after `last`.
bool needSetup(const SetupState& current, const std::optional<SetupState>& last);

}  // namespace norvane
