// Loggers handed to the protocol libraries the engine embeds, so that their
// messages enter the engine's log stream. Arguments are joined the way a
// default print does and logged unchanged (a "%" stays a "%").
#pragma once

#include <initializer_list>
#include <string>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/context.h"

namespace harlix::log {

using Args = std::initializer_list<FmtArg>;

// The context-logger contract of the embedded libraries. The context is
// ignored by the engine's loggers.
class ContextLogger {
 public:
  virtual ~ContextLogger() = default;
  virtual void Trace(Args args) const = 0;
  virtual void Debug(Args args) const = 0;
  virtual void Info(Args args) const = 0;
  virtual void Warn(Args args) const = 0;
  virtual void Error(Args args) const = 0;
  virtual void Fatal(Args args) const = 0;
  virtual void Panic(Args args) const = 0;
  virtual void TraceContext(const ContextPtr& ctx, Args args) const = 0;
  virtual void DebugContext(const ContextPtr& ctx, Args args) const = 0;
  virtual void InfoContext(const ContextPtr& ctx, Args args) const = 0;
  virtual void WarnContext(const ContextPtr& ctx, Args args) const = 0;
  virtual void ErrorContext(const ContextPtr& ctx, Args args) const = 0;
  virtual void FatalContext(const ContextPtr& ctx, Args args) const = 0;
  virtual void PanicContext(const ContextPtr& ctx, Args args) const = 0;
};

// Operands one after another, a blank between two neighbours when neither is a text.
std::string SprintArgs(Args args);

// Library messages at their own levels (fatal and panic at error).
const ContextLogger& LibraryLogger();
// The same, but information messages go to debug: per-connection chatter of
// the shared inbound handler.
const ContextLogger& LibraryInfoToDebugLogger();

}  // namespace harlix::log
