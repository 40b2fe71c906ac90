// Helpers for engine tests: run a task to completion from a test body.
#pragma once

#include <chrono>
#include <memory>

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

}  // namespace harlix::testing
