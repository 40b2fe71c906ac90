// A command runner for tests: records every call and answers from a table
// keyed by the program and its first argument (or the program alone).
#pragma once

#include <QHash>
#include <QList>

#include "app/system/command_runner.h"

namespace norvane {

class FakeRunner : public CommandRunner {
 public:
  QCoro::Task<CommandResult> run(QString program, QStringList arguments) override {
    calls.append(QStringList{program} + arguments);
    auto key = program + QLatin1Char(' ') + arguments.value(0);
    if (hook) hook(program, arguments);
    if (answers.contains(key)) co_return answers.value(key);
    if (answers.contains(program)) co_return answers.value(program);
    co_return CommandResult{true, 0, {}, {}};
  }
  void answer(const QString& key, const QByteArray& out, int exitCode = 0) {
    answers.insert(key, CommandResult{true, exitCode, out, {}});
  }
  // The calls whose first argument is `first`.
  QList<QStringList> callsOf(const QString& first) const {
    QList<QStringList> found;
    for (const auto& call : calls) {
      if (call.value(1) == first) found.append(call);
    }
    return found;
  }

  QHash<QString, CommandResult> answers;
  QList<QStringList> calls;
  std::function<void(const QString&, const QStringList&)> hook;
};

}  // namespace norvane
