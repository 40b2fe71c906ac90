// Runs a program with a fixed argument list (never through a shell) and
// answers its exit status and output. Tests put a fake in its place.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace norvane {

struct CommandResult {
  bool started = false;
  int exitCode = -1;
  QByteArray standardOutput;
  QByteArray standardError;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual QCoro::Task<CommandResult> run(QString program, QStringList arguments) = 0;
};

// Child processes on the Qt loop. The wait for the process's end belongs to
// the caller's task scope: cancelling it kills the process (TaskCancelled).
class ProcessCommandRunner : public CommandRunner {
 public:
  QCoro::Task<CommandResult> run(QString program, QStringList arguments) override;
};

}  // namespace norvane
