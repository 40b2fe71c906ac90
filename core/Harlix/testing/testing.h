// Helpers for engine tests: run a task to completion from a test body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::testing {

// The owner of the tasks a test program starts beside its test bodies (peer
// servers, readers); never stopped, so each runs to its own end. Never
// destroyed: tasks still running at exit count themselves out of it.
inline TaskGroup& Tasks() {
  static auto* tasks = new TaskGroup();
  return *tasks;
}

// Starts `task` in Tasks(), on the calling worker (else round robin) or on
// `worker`.
inline void Spawn(Task<void> task, std::string name = "test task") { Tasks().Spawn(std::move(task), std::move(name)); }
inline void SpawnOn(int worker, Task<void> task, std::string name = "test task") {
  Tasks().SpawnOn(worker, std::move(task), std::move(name));
}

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
  testing::Spawn([](Task<T> t, std::shared_ptr<Chan<T>> ch) -> Task<void> {
    T v = co_await std::move(t);
    co_await ch->Send(std::move(v));
  }(std::move(t), ch));
  return ch;
}

// Lets the tasks queued on this worker before the call run up to their next
// real wait (a socket's readiness, a timer, an event): a worker runs what is
// queued in order, and each turn also lets its reactor look at the sockets.
inline Task<void> LetQueuedTasksRun(int turns = 4) {
  for (int i = 0; i < turns; ++i) co_await Yield();
}

// Polls `done` from the test thread (outside the workers) until it holds or
// `limit` of real time has passed; says whether it held. The wait for an
// effect that shows only in state the workers change.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace harlix::testing
