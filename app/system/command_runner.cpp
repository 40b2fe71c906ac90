#include "app/system/command_runner.h"

#include <qcoro/qcoroprocess.h>

#include <QProcess>
#include <memory>
#include <optional>

#include "app/core/completer.h"

namespace norvane {

QCoro::Task<CommandResult> ProcessCommandRunner::run(QString program, QStringList arguments) {
  // The caller's scope, taken before the first suspension: the start is
  // resumed from the loop, outside any scope.
  const auto scope = TaskScope::current();
  auto process = std::make_unique<QProcess>();
  CommandResult result;
  auto starting = qCoro(process.get()).start(program, arguments);
  result.started = co_await starting;
  if (!result.started) co_return result;
  // An administrator prompt may stay open as long as the user needs. The
  // wait belongs to the caller's task scope: when the scope is cancelled (the
  // app's exit sequence) the wait ends with TaskCancelled and the process is
  // killed with its QProcess, instead of this task staying suspended forever.
  Completer<bool> finished;
  QObject::connect(process.get(), &QProcess::finished, process.get(),
                   [finished]() mutable { finished.complete(true); });
  if (process->state() == QProcess::NotRunning) finished.complete(true);
  std::optional<QCoro::Task<std::optional<bool>>> waiting;
  {
    TaskScope::Enter inside(scope);
    waiting.emplace(finished.wait());
  }
  co_await std::move(*waiting);
  result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  result.standardOutput = process->readAllStandardOutput();
  result.standardError = process->readAllStandardError();
  co_return result;
}

}  // namespace norvane
