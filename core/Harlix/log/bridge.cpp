/*
 * Turns the print-style calls of embedded libraries into messages of the engine's log. A call's
 * arguments are joined into one string by SprintArgs and passed to Log under the level chosen for
 * that operation; the context variants forward to the plain ones. The two accessors build their
 * logger on first use and hand out the same instance by reference from then on.
 */
#include "Harlix/log/bridge.h"

#include "Harlix/log/log.h"

namespace harlix::log {
namespace {

// Routes every operation to a level; only the information level differs
// between the two loggers.
class LevelLogger final : public ContextLogger {
 public:
  explicit LevelLogger(LogLevel info_level) : info_(info_level) {}

  void Trace(Args a) const override { Log(LogLevel::kDebug, SprintArgs(a)); }
  void Debug(Args a) const override { Log(LogLevel::kDebug, SprintArgs(a)); }
  void Info(Args a) const override { Log(info_, SprintArgs(a)); }
  void Warn(Args a) const override { Log(LogLevel::kWarning, SprintArgs(a)); }
  void Error(Args a) const override { Log(LogLevel::kError, SprintArgs(a)); }
  // Fatal and Panic only log: neither ends the process, so control returns to the library that
  // called.
  void Fatal(Args a) const override { Log(LogLevel::kError, SprintArgs(a)); }
  void Panic(Args a) const override { Log(LogLevel::kError, SprintArgs(a)); }
  void TraceContext(const ContextPtr&, Args a) const override { Trace(a); }
  void DebugContext(const ContextPtr&, Args a) const override { Debug(a); }
  void InfoContext(const ContextPtr&, Args a) const override { Info(a); }
  void WarnContext(const ContextPtr&, Args a) const override { Warn(a); }
  void ErrorContext(const ContextPtr&, Args a) const override { Error(a); }
  void FatalContext(const ContextPtr&, Args a) const override { Fatal(a); }
  void PanicContext(const ContextPtr&, Args a) const override { Panic(a); }

 private:
  LogLevel info_;
};

}  // namespace

std::string SprintArgs(Args args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  for (const FmtArg& a : args) {
    const bool text = a.type() == FmtArg::Type::kString;
    // Both neighbours must be non-texts for a blank: 1, 2, "x", 3 gives "1 2x3". An empty list
    // gives "".
    if (!first && !text && !prev_text) out += ' ';
    out += a.DefaultText();
    prev_text = text;
    first = false;
  }
  return out;
}

const ContextLogger& LibraryLogger() {
  static const LevelLogger logger(LogLevel::kInfo);
  return logger;
}

const ContextLogger& LibraryInfoToDebugLogger() {
  static const LevelLogger logger(LogLevel::kDebug);
  return logger;
}

}  // namespace harlix::log
