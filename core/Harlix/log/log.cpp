/*
 * Sends a message down two independent paths: to the event stream when somebody is subscribed, and
 * to the standard output printer when its level passes the current one. Wanted asks the same two
 * questions before a message is formatted. Subscribe and UnSubscribe keep the subscription set and
 * its atomic count in step under one mutex, while logging reads just the count.
 */
#include "Harlix/log/log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "Harlix/log/printer.h"

namespace harlix::log {
namespace {

common::observable::Observable<Event>& Stream() {
  static const auto stream = common::observable::Observable<Event>::New();
  return *stream;
}

// The stream's subscriptions, so that a line nobody receives is not made:
// counted here, read without a lock on every line.
struct Subscribers {
  std::mutex mu;
  std::set<const void*> live;
  std::atomic<size_t> count{0};
};
Subscribers& TheSubscribers() {
  static auto* s = new Subscribers();  // never destroyed: workers log until the end
  return *s;
}
// Relaxed order: a line logged while Subscribe is still running may see zero and skip the stream.
bool HasSubscribers() { return TheSubscribers().count.load(std::memory_order_relaxed) > 0; }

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

// With kSilent current nothing prints: kError is below it, and a message at kSilent itself fails
// the second test.
bool Printed(LogLevel level) { return level >= Level() && level < LogLevel::kSilent; }

}  // namespace

bool Wanted(LogLevel level) { return HasSubscribers() || Printed(level); }

void Log(LogLevel level, std::string message) {
  // The stream gets a copy, because the printer may take the string itself on the next line.
  if (HasSubscribers()) Stream().Publish(Event{level, message});
  if (Printed(level)) PrintLine(ToPrintLevel(level), std::move(message));
}

void LogTaskFailure(std::string_view message) { Log(LogLevel::kError, std::string(message)); }

void FatalText(std::string_view message) {
  PrintLastLine(PrintLevel::kFatal, std::string(message));
  std::_Exit(1);  // no destructors: runtime threads may still be running
}

Result<common::observable::Subscription<Event>> Subscribe() {
  Subscribers& s = TheSubscribers();
  std::lock_guard lk(s.mu);
  auto sub = Stream().Subscribe();
  if (sub) {
    s.live.insert(sub->get());
    s.count.store(s.live.size(), std::memory_order_relaxed);
  }
  return sub;
}

void UnSubscribe(const common::observable::Subscription<Event>& sub) {
  Subscribers& s = TheSubscribers();
  std::lock_guard lk(s.mu);
  Stream().UnSubscribe(sub);
  // Erasing from a set makes a repeated UnSubscribe harmless to the count, which a plain decrement
  // would not.
  s.live.erase(sub.get());
  s.count.store(s.live.size(), std::memory_order_relaxed);
}

}  // namespace harlix::log
