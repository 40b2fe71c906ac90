// Tests: a task's result, the event loop running meanwhile.
#pragma once

#include <QCoroTask>

namespace norvane::panel {

template <class T>
T wait(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
inline void wait(QCoro::Task<>&& task) { QCoro::waitFor(std::move(task)); }

}  // namespace norvane::panel
