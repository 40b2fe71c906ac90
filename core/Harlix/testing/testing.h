// Helpers for engine tests: run a task to completion from a test body.
#pragma once

#include <chrono>

#include "Harlix/common/runtime/runtime.h"

namespace harlix::testing {

// Runs a task on the engine runtime and returns its result (blocks the test thread).
template <class T>
T RunTask(Task<T> task) {
  return BlockOn(std::move(task));
}

}  // namespace harlix::testing
