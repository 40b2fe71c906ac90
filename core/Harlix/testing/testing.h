// Helpers for engine tests: run a task to completion from a test body.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"

namespace harlix::testing {

// Runs a task on the engine runtime and returns its result (blocks the test thread).
template <class T>
T RunTask(Task<T> task) {
  return BlockOn(std::move(task));
}

// Starts a task and hands its result over a channel, so a test can wait for
// it with a time limit (`ch->Recv(deadline)`) while doing other things.
template <class T>
std::shared_ptr<Chan<T>> Start(Task<T> t) {
  auto ch = std::make_shared<Chan<T>>(1);
  Spawn([](Task<T> t, std::shared_ptr<Chan<T>> ch) -> Task<void> {
    T v = co_await std::move(t);
    co_await ch->Send(std::move(v));
  }(std::move(t), ch));
  return ch;
}

// The failures that escaped spawned tasks of the test program so far: the
// test main starts the runtime with NoteTaskFailure as its failure handler.
struct TaskFailureLog {
  std::mutex mu;
  std::vector<std::string> messages;
};
inline TaskFailureLog& TaskFailuresOfProgram() {
  static TaskFailureLog log;
  return log;
}
inline void NoteTaskFailure(std::string_view message) {
  auto& log = TaskFailuresOfProgram();
  std::lock_guard lk(log.mu);
  log.messages.emplace_back(message);
}
inline std::vector<std::string> TaskFailures() {
  auto& log = TaskFailuresOfProgram();
  std::lock_guard lk(log.mu);
  return log.messages;
}

}  // namespace harlix::testing
