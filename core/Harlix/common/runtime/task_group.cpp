#include "Harlix/common/runtime/task_group.h"

#include <atomic>
#include <exception>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"

namespace harlix {

struct TaskGroup::State {
  ContextPtr ctx;
  CancelFunc cancel;
  std::atomic<bool> stopped{false};
  WaitGroup running;

  // Counts the task in, unless the group is stopped. No lock: a listener's
  // group counts every connection of every worker. The count rises before
  // the flag is read, and Stop raises the flag before anyone waits for the
  // count, so a task counted in after a Stop is seen and counted out here.
  bool Enter() {
    running.Add();
    if (!stopped.load()) return true;
    running.Done();
    return false;
  }
};

namespace {
// Runs the task and counts it out however it ends; a failure still reaches
// the task failure handler.
Task<void> Owned(std::shared_ptr<TaskGroup::State> st, Task<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  st->running.Done();
  if (failure) std::rethrow_exception(failure);
}
}  // namespace

TaskGroup::TaskGroup() : TaskGroup(Context::Background()) {}

TaskGroup::TaskGroup(ContextPtr parent) : state_(std::make_shared<State>()) {
  auto [ctx, cancel] = Context::WithCancel(std::move(parent));
  state_->ctx = std::move(ctx);
  state_->cancel = std::move(cancel);
}

TaskGroup::~TaskGroup() { Stop(); }

const ContextPtr& TaskGroup::Ctx() const { return state_->ctx; }

bool TaskGroup::Spawn(Task<void> task, std::string name) {
  if (!state_->Enter()) return false;
  Runtime::Detach(-1, Owned(state_, std::move(task)), std::move(name));
  return true;
}

bool TaskGroup::SpawnOn(int worker, Task<void> task, std::string name) {
  if (!state_->Enter()) return false;
  Runtime::Detach(worker, Owned(state_, std::move(task)), std::move(name));
  return true;
}

void TaskGroup::Stop() {
  if (state_->stopped.exchange(true)) return;
  state_->cancel();
}

bool TaskGroup::Stopped() const { return state_->stopped.load(); }

Task<void> TaskGroup::Wait() {
  auto st = state_;
  co_await st->running.Wait();
}

void TaskGroup::WaitBlocking() { state_->running.WaitBlocking(); }

bool TaskGroup::WaitBlockingFor(std::chrono::steady_clock::duration limit) {
  return state_->running.WaitBlockingFor(limit);
}

Task<void> TaskGroup::Shutdown() {
  Stop();
  co_await Wait();
}

int TaskGroup::Running() const { return state_->running.Count(); }

}  // namespace harlix
