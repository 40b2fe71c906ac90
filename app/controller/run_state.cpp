/*
 * Takes a run from its start mark through the core's listener to the periodic tasks, and gives it
 * up at the first step that fails. The start time is set before the listener opens and cleared on
 * each failed path. The last task list is remembered for a later start without one.
 */
#include "app/controller/run_state.h"

#include <QDateTime>

#include "app/applog/diagnostic_log.h"
#include "app/common/app_error.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global_state.h"

namespace norvane {

RunState::RunState(GlobalState& state, CoreLink core, std::chrono::milliseconds interval)
    : state_(state),
      core_(std::move(core)),
      scheduler_(
          [](const QString& error) {
            CommonPrint::instance().log(QStringLiteral("Update task failed: ") + error, LogLevel::warning);
          },
          interval) {}

QCoro::Task<Outcome<void>> RunState::handleStart(std::optional<std::vector<UpdateTaskScheduler::UpdateTask>> tasks) {
  if (!state_.startTime) state_.startTime = QDateTime::currentDateTime();
  // Read once for both failure paths below; an empty text makes each fall back to its general
  // message.
  const QString known = core_.failureReason ? core_.failureReason() : QString();
  if (!core_.isCompleted || !core_.isCompleted()) {
    state_.startTime.reset();
    co_return std::unexpected(known.isEmpty() ? AppLocalizations::current()->coreNotRunning() : known);
  }
  bool open = co_await core_.startListener();
  // A core that says it opened is checked against the port when this hook is set; otherwise its
  // answer stands.
  if (open && core_.listening) open = co_await core_.listening();
  if (!open) {
    state_.startTime.reset();
    co_return std::unexpected(known.isEmpty() ? AppLocalizations::current()->portConflictTip() : known);
  }
  co_await startUpdateTasks(std::move(tasks));
  co_return Outcome<void>{};
}

QCoro::Task<> RunState::handleStop() {
  // Cleared first, so the run already reads as ended while the listener is still closing.
  state_.startTime.reset();
  if (core_.stopListener) co_await core_.stopListener();
  stopUpdateTasks();
}

QCoro::Task<> RunState::startUpdateTasks(std::optional<std::vector<UpdateTaskScheduler::UpdateTask>> tasks) {
  if (tasks) tasks_ = std::move(*tasks);
  co_await scheduler_.start(tasks_);
}

void RunState::stopUpdateTasks() { scheduler_.stop(); }

}  // namespace norvane
