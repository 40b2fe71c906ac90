#include "app/system/command_runner.h"

#include <qcoro/qcoroprocess.h>

#include <QProcess>
#include <memory>

namespace norvane {

QCoro::Task<CommandResult> ProcessCommandRunner::run(QString program, QStringList arguments) {
  auto process = std::make_unique<QProcess>();
  CommandResult result;
  auto starting = qCoro(process.get()).start(program, arguments);
  result.started = co_await starting;
  if (!result.started) co_return result;
  // An administrator prompt may stay open as long as the user needs.
  auto finishing = qCoro(process.get()).waitForFinished(std::chrono::milliseconds(-1));
  co_await finishing;
  result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  result.standardOutput = process->readAllStandardOutput();
  result.standardError = process->readAllStandardError();
  co_return result;
}

}  // namespace norvane
