#include "Harlix/log/log.h"

#include <cstdlib>
#include <mutex>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/log/printer.h"

namespace harlix::log {
namespace {

common::observable::Observable<Event>& Stream() {
  static const auto stream = common::observable::Observable<Event>::New();
  return *stream;
}

PrintLevel ToPrintLevel(LogLevel level) {
  switch (level.value) {
    case LogLevel::kDebug:
      return PrintLevel::kDebug;
    case LogLevel::kInfo:
      return PrintLevel::kInfo;
    case LogLevel::kWarning:
      return PrintLevel::kWarning;
    default:
      return PrintLevel::kError;
  }
}

// Installed by the engine when it is made, and on the first use of the log
// (a log call or a subscription) in programs that make no engine.
void InstallTaskFailureHandler() { SetTaskFailureHandler(&LogTaskFailure); }
std::once_flag g_handler_once;

void EnsureTaskFailureHandler() { std::call_once(g_handler_once, InstallTaskFailureHandler); }

}  // namespace

void LogTaskFailure(std::string_view message) { Log(LogLevel::kError, std::string(message)); }

void Log(LogLevel level, std::string message) {
  EnsureTaskFailureHandler();
  const bool print = level >= Level() && level < LogLevel::kSilent;
  if (!print) {
    Stream().Publish(Event{level, std::move(message)});
    return;
  }
  Stream().Publish(Event{level, message});
  PrintLine(ToPrintLevel(level), std::move(message));
}

void FatalText(std::string_view message) {
  PrintLastLine(PrintLevel::kFatal, std::string(message));
  std::_Exit(1);  // no destructors: runtime threads may still be running
}

Result<common::observable::Subscription<Event>> Subscribe() {
  EnsureTaskFailureHandler();
  return Stream().Subscribe();
}

void UnSubscribe(const common::observable::Subscription<Event>& sub) { Stream().UnSubscribe(sub); }

}  // namespace harlix::log
