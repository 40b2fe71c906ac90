// The engine's log calls. Each formats its message printf-style, hands it to
// the log stream (every message, whatever the current level) and, when its
// level reaches the current level, queues it for standard output, which the
// log's writer thread writes: a call never waits for the output. A message
// that nobody prints or reads is not formatted at all (arguments a caller
// builds before the call are still built: guard costly ones with Wanted).
// Callable from any thread, in or out of a task.
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/observable/observable.h"
#include "Harlix/log/level.h"

namespace harlix::log {

// One message of the log stream.
struct Event {
  LogLevel log_level;
  std::string payload;
  // The level's text form.
  std::string Type() const { return log_level.String(); }
};

// Hands an already formatted message to the stream and prints it when its
// level reaches the current level; the text is not formatted again.
void Log(LogLevel level, std::string message);
// Logs a failure that escaped a spawned task, at error level: the runtime's
// task failure handler.
void LogTaskFailure(std::string_view message);

template <class... A>
void Debugln(std::string_view format, const A&... args) {
  if (Wanted(LogLevel::kDebug)) Log(LogLevel::kDebug, Sprintf(format, args...));
}
template <class... A>
void Infoln(std::string_view format, const A&... args) {
  if (Wanted(LogLevel::kInfo)) Log(LogLevel::kInfo, Sprintf(format, args...));
}
template <class... A>
void Warnln(std::string_view format, const A&... args) {
  if (Wanted(LogLevel::kWarning)) Log(LogLevel::kWarning, Sprintf(format, args...));
}
template <class... A>
void Errorln(std::string_view format, const A&... args) {
  if (Wanted(LogLevel::kError)) Log(LogLevel::kError, Sprintf(format, args...));
}

// Writes every line queued for standard output, then the message at fatal
// level whatever the current level, and ends the process with status 1. The
// message does not enter the log stream.
[[noreturn]] void FatalText(std::string_view message);
template <class... A>
[[noreturn]] void Fatalln(std::string_view format, const A&... args) {
  FatalText(Sprintf(format, args...));
}

// A queue of every later event (at most 200 waiting; further events are
// dropped for it while it is full). Read it until it is closed, and
// unsubscribe when done.
Result<common::observable::Subscription<Event>> Subscribe();
void UnSubscribe(const common::observable::Subscription<Event>& sub);

}  // namespace harlix::log
