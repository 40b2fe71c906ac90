// Runs the periodic update tasks while a run is under way: one pass runs the
// tasks one after another, and the next pass begins one interval after the
// previous one ended. A start or stop during a pass takes effect at the pass's
// next task.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <vector>

namespace norvane {

class UpdateTaskScheduler : public QObject {
  Q_OBJECT

 public:
  using UpdateTask = std::function<QCoro::Task<>()>;
  // Receives the error text of a task that threw.
  using ErrorHandler = std::function<void(const QString& error)>;

  explicit UpdateTaskScheduler(ErrorHandler onError = {},
                               std::chrono::milliseconds interval = std::chrono::milliseconds(1000),
                               QObject* parent = nullptr);

  // Replaces the task list and starts the loop when it is not running.
  QCoro::Task<> start(std::vector<UpdateTask> tasks);
  void stop();
  bool running() const { return running_; }

 private:
  QCoro::Task<> runPass(int generation);

  std::chrono::milliseconds interval_;
  ErrorHandler onError_;
  std::vector<UpdateTask> tasks_;
  QTimer timer_;
  bool running_ = false;
  bool busy_ = false;
  int generation_ = 0;
  int timerGeneration_ = 0;
};

}  // namespace norvane
