// A proxy run's marks: its start time in GlobalState, the core's listeners
// and the periodic update tasks. A run exists from a successful start to
// the next stop (or the clean-up after a lost core).
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "app/common/app_error.h"
#include "app/system/update_task_scheduler.h"

namespace norvane {

class GlobalState;

class RunState {
 public:
  struct CoreLink {
    std::function<bool()> isCompleted;
    std::function<QCoro::Task<bool>()> startListener;
    std::function<QCoro::Task<bool>()> stopListener;
    // Whether the run's port really accepts connections; none: trusted.
    std::function<QCoro::Task<bool>()> listening = {};
    // Why a run could not open its listener, when something better than a
    // port conflict is known (a refused profile); empty otherwise.
    std::function<QString()> failureReason = {};
  };

  // Task failures are logged as "Update task failed: <error>" (warning).
  RunState(GlobalState& state, CoreLink core, std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

  // Marks the start (when not marked yet) and opens the core's listeners.
  // Without a linked core, or when the listeners are refused or nothing
  // accepts on the run's port, it clears the mark and fails with the reason
  // (a refused profile's, else the translated port-conflict text); no task
  // is started then. Otherwise starts the update tasks: `tasks` when given,
  // else the previous list.
  QCoro::Task<Outcome<void>> handleStart(
      std::optional<std::vector<UpdateTaskScheduler::UpdateTask>> tasks = std::nullopt);
  // Clears the mark, closes the listeners, stops the tasks.
  QCoro::Task<> handleStop();
  QCoro::Task<> startUpdateTasks(std::optional<std::vector<UpdateTaskScheduler::UpdateTask>> tasks = std::nullopt);
  void stopUpdateTasks();
  bool tasksRunning() const { return scheduler_.running(); }

 private:
  GlobalState& state_;
  CoreLink core_;
  std::vector<UpdateTaskScheduler::UpdateTask> tasks_;
  UpdateTaskScheduler scheduler_;
};

}  // namespace norvane
