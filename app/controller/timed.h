// Awaiting with a time limit: the limited task goes on after the limit, its
// result dropped, so no step of a sequence can hold the sequence up.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>

#include "app/core/completer.h"

namespace norvane {

namespace detail {
template <class T>
QCoro::Task<> finishInto(QCoro::Task<T> task, Completer<bool> done) {
  co_await task;
  done.complete(true);
}
}  // namespace detail

// True when `task` finished within `limit`.
template <class T>
QCoro::Task<bool> within(QCoro::Task<T> task, std::chrono::milliseconds limit) {
  Completer<bool> done;
  auto running = detail::finishInto(std::move(task), done);
  const auto finished = co_await done.wait(limit);
  co_return finished.has_value();
}

}  // namespace norvane
