#include "app/system/command_runner.h"

#include <QProcess>
#include <memory>
#include <optional>

#include "app/core/completer.h"

namespace norvane {

QCoro::Task<CommandResult> ProcessCommandRunner::run(QString program, QStringList arguments) {
  // The caller's scope, taken before the first suspension: later resumptions
  // come from the loop, outside any scope.
  const auto scope = TaskScope::current();
  auto process = std::make_unique<QProcess>();
  CommandResult result;
  // Both waits (the start and the end) belong to the caller's task scope:
  // when the scope is cancelled (the app's exit sequence) the wait ends with
  // TaskCancelled and the process is killed with its QProcess, instead of
  // this task staying suspended forever. An administrator prompt may stay
  // open as long as the user needs.
  Completer<bool> started;
  Completer<bool> finished;
  QObject::connect(process.get(), &QProcess::started, process.get(), [started]() mutable { started.complete(true); });
  QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                   [started](QProcess::ProcessError error) mutable {
                     if (error == QProcess::FailedToStart) started.complete(false);
                   });
  QObject::connect(process.get(), &QProcess::finished, process.get(),
                   [finished]() mutable { finished.complete(true); });
  process->start(program, arguments);
  if (process->state() == QProcess::Running) started.complete(true);
  if (process->state() == QProcess::NotRunning) started.complete(false);
  const auto inScope = [&scope](const Completer<bool>& completer) {
    TaskScope::Enter inside(scope);
    return completer.wait();
  };
  result.started = (co_await inScope(started)).value_or(false);
  if (!result.started) co_return result;
  if (process->state() == QProcess::NotRunning) finished.complete(true);
  co_await inScope(finished);
  result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  result.standardOutput = process->readAllStandardOutput();
  result.standardError = process->readAllStandardError();
  co_return result;
}

}  // namespace norvane
