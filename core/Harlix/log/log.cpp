#include "Harlix/log/log.h"

#include <cstdlib>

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

}  // namespace

void LogTaskFailure(std::string_view message) { Log(LogLevel::kError, std::string(message)); }

void Log(LogLevel level, std::string message) {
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

Result<common::observable::Subscription<Event>> Subscribe() { return Stream().Subscribe(); }

void UnSubscribe(const common::observable::Subscription<Event>& sub) { Stream().UnSubscribe(sub); }

}  // namespace harlix::log
