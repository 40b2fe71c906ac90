/*
 * Chains passes through a single-shot timer armed only after a pass ends, so passes don't overlap.
 * Stopping or restarting changes generation_, which tells a suspended pass that it is stale. While
 * busy_ is set, a restart leaves its first pass to the one still winding down.
 */
#include "app/system/update_task_scheduler.h"

#include <QPointer>
#include <exception>

namespace norvane {

UpdateTaskScheduler::UpdateTaskScheduler(ErrorHandler onError, std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), interval_(interval), onError_(std::move(onError)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { runPass(timerGeneration_); });
}

QCoro::Task<> UpdateTaskScheduler::start(std::vector<UpdateTask> tasks) {
  tasks_ = std::move(tasks);
  if (tasks_.empty() || running_) co_return;
  running_ = true;
  const int generation = ++generation_;
  timer_.stop();
  if (!busy_) co_await runPass(generation);
}

void UpdateTaskScheduler::stop() {
  running_ = false;
  ++generation_;
  timer_.stop();
}

QCoro::Task<> UpdateTaskScheduler::runPass(int generation) {
  if (!running_ || generation_ != generation || busy_) co_return;
  QPointer<UpdateTaskScheduler> self(this);
  busy_ = true;
  // A copy, because start() can replace tasks_ while a task is suspended; the new list applies
  // from the next pass.
  const std::vector<UpdateTask> tasks = tasks_;
  for (const UpdateTask& task : tasks) {
    if (!running_ || generation_ != generation) break;
    try {
      co_await task();
    } catch (const std::exception& e) {
      if (onError_) onError_(QString::fromUtf8(e.what()));
    }
    if (!self) co_return;
  }
  busy_ = false;
  if (!running_) co_return;
  // Stopped and restarted mid-pass: generation 1 finds 3 here and runs the new run's first pass at
  // once.
  if (generation_ != generation) {
    co_await runPass(generation_);
  } else {
    timerGeneration_ = generation;
    timer_.start(interval_);
  }
}

}  // namespace norvane
