/*
 * Appends a call of main with the tree's JSON text to the script, evaluates both in a fresh engine
 * and converts the result back to JSON. The calling thread runs the script while a second thread
 * waits for the time limit. The outcome is judged in a fixed order: timeout first, then a script
 * error, then a result that is not a map.
 */
#include "app/builder/script_override.h"

#include <QJSEngine>
#include <QJSValue>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace norvane {
namespace {

// Interrupts the engine when the run outlasts its limit. The engine's
// interrupt flag may be set from any thread.
class Watchdog {
 public:
  // The thread is the last member, so the mutex, the condition and the flags exist before it
  // starts. The engine must outlive this object, because the thread holds a reference to it.
  Watchdog(QJSEngine& engine, std::chrono::milliseconds limit)
      : thread_([this, &engine, limit] {
          std::unique_lock lock(mutex_);
          // The predicate makes early wake-ups harmless: the wait fails only if the limit passes
          // with done_ still false.
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            engine.setInterrupted(true);
          }
        }) {}
  ~Watchdog() { stop(); }

  // May be called twice, as the destructor does after an explicit stop; the second call finds
  // nothing to join.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

std::string typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "Null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "double";
    case Json::value_t::string:
      return "String";
    case Json::value_t::array:
      return "List<dynamic>";
    default:
      return "dynamic";
  }
}

std::string errorText(const QJSValue& error) { return error.toString().toStdString(); }

}  // namespace

std::expected<Json, std::string> evaluateOverrideScript(const std::string& script, Json tree,
                                                        std::chrono::milliseconds timeLimit) {
  if (!tree.contains("proxy-providers")) tree["proxy-providers"] = Json::object();
  // The line break keeps a script that ends in a line comment from swallowing the call.
  const std::string program = script + "\nmain(" + tree.dump() + ")";

  QJSEngine engine;
  Json value;
  std::optional<std::string> failure;
  bool timedOut = false;
  {
    // The watchdog covers the conversion too: JSON.stringify runs the
    // result's getters and toJSON methods, which are the script's code.
    Watchdog watchdog(engine, timeLimit);
    const QJSValue result = engine.evaluate(QString::fromStdString(program));
    if (result.isError()) {
      failure = errorText(result);
    } else if (result.isNull() || result.isUndefined()) {
      value = nullptr;
    } else if (result.isBool()) {
      value = result.toBool();
    } else if (result.isString()) {
      value = result.toString().toStdString();
    } else if (result.isNumber()) {
      const double number = result.toNumber();
      // Whole numbers below 9.0e15 fit the integer type, so 5 is reported as "int" and 1.5 as
      // "double".
      if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15) {
        value = static_cast<std::int64_t>(number);
      } else {
        value = number;
      }
    } else {
      // Objects and arrays go through their JSON text: functions and undefined
      // members drop out, and every key is a text.
      QJSValue stringify = engine.globalObject().property("JSON").property("stringify");
      // If main returns a function, stringify gives undefined, whose text is not JSON, and the run
      // fails below.
      const QJSValue text = stringify.call({result});
      if (text.isError()) {
        failure = errorText(text);
      } else {
        value = parseJsonBounded(text.toString().toStdString());
        if (value.is_discarded()) failure = "the override script's result is not JSON";
      }
    }
    // Joining the thread first makes the flag final before it is read.
    watchdog.stop();
    timedOut = watchdog.fired();
  }
  // Checked before the failure, so the user reads about the limit and not the engine's text for an
  // interrupted run.
  if (timedOut) {
    return std::unexpected("the override script ran longer than " + std::to_string(timeLimit.count()) + " ms");
  }
  if (failure) return std::unexpected(*failure);
  if (!value.is_object()) return std::unexpected("Invalid map payload type: " + typeName(value));
  return value;
}

}  // namespace norvane
