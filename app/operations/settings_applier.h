// Brings the user's settings to the running core along two roads: a full
// set-up (the builder writes "config.yaml", the core reloads it) when the
// inputs of the configuration changed, and the lighter updateConfig for the
// run-time settings (ports, mode, log level, TUN …). TUN first needs the
// core's administrator rights, asked for once when missing.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/app_error.h"
#include "app/common/debouncer.h"
#include "app/common/task_scope.h"
#include "app/enum/enums.h"
#include "app/models/rule.h"
#include "app/models/runtime.h"
#include "app/operations/operations_host.h"

namespace norvane {

class ConfigBuilder;
class CoreController;
class ProfileFiles;
class ProviderContainer;

class SettingsApplier {
 public:
  // Checks the core's rights for TUN and asks for them when missing.
  using Authorize = std::function<QCoro::Task<AuthorizeCode>()>;

  SettingsApplier(OperationsHost& host, ProviderContainer& container, ConfigBuilder& builder, CoreController& core,
                  ProfileFiles& files, Authorize authorize, PanelLink panel = {},
                  TimerSource& timers = TimerSource::qtLoop());

  // A full set-up under the guard with the busy flag; failures end as a notice.
  QCoro::Task<> setupTravineConfig();
  void setupTravineConfigDebounce(std::chrono::milliseconds delay = TaggedCalls::kDefaultDuration);
  // A run-time update under the guard with the busy flag.
  QCoro::Task<> updateTravineConfig();
  void updateTravineConfigDebounce();
  // A debounced full set-up when a run is under way and the set-up inputs of
  // the current profile differ from the last successful set-up.
  void checkNeedSetup();

  // The full set-up itself: its failure (the builder's or the core's text)
  // is returned. The set-up state is recorded only once the core took the
  // configuration, so a failed set-up is tried again at the next check.
  QCoro::Task<Outcome<void>> runSetupTravineConfig();
  QCoro::Task<Outcome<void>> refused(QString reason);
  // The run-time update itself; the core's rejection is returned, and so is
  // a mixed port that the core could not open while a run is under way.
  QCoro::Task<Outcome<void>> runUpdateTravineConfig();
  // Settles the real TUN flag for a request: success with the flag to send,
  // or an error (empty text) when the core was restarted with new rights.
  QCoro::Task<Outcome<bool>> requestAdmin(bool requested);
  // The core's message for the configuration the current profile would run
  // with `globalRules` as the app's added rules; none when the core takes it,
  // and none when there is nothing to check (no profile, the profile itself
  // cannot be built, no core to ask).
  QCoro::Task<std::optional<std::string>> checkGlobalRules(std::vector<Rule> globalRules);
  // Whether the debounced call of `tag` is still to come.
  bool isPending(FunctionTag tag) const { return debouncer_.isPending(tag); }

 private:
  QCoro::Task<Outcome<void>> checkListener();

  OperationsHost& host_;
  ProviderContainer& container_;
  ConfigBuilder& builder_;
  CoreController& core_;
  ProfileFiles& files_;
  Authorize authorize_;
  PanelLink panel_;
  // Last, so that they go first: pending calls dropped, tasks cancelled
  // while everything they use is still here.
  Debouncer debouncer_;
  TaskScope tasks_;
};

}  // namespace norvane
