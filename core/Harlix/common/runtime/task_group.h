// The owner of long-lived tasks (accept loops, flow workers, servers): its
// tasks see the group's context, Stop() cancels it, and Wait() returns once
// every task the group started has ended, so nothing keeps running against
// an object that is gone.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"

namespace harlix {

class TaskGroup {
 public:
  TaskGroup();
  // Tasks end also when `parent` is cancelled.
  explicit TaskGroup(ContextPtr parent);
  // Stops the group; tasks still running finish on their own, unwaited.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the group's tasks watch; done once the group is stopped.
  const ContextPtr& Ctx() const;

  // Starts `task` on the calling worker (else round robin), later from the
  // worker's queue, never inside the caller, and counts it until it ends.
  // A failure that escapes it is reported through the runtime's task
  // failure handler. False, and the task never starts, once the group is
  // stopped.
  bool Spawn(Task<void> task, std::string name = "task");
  bool SpawnOn(int worker, Task<void> task, std::string name = "task");

  // Cancels the context; later Spawns are refused.
  void Stop();
  bool Stopped() const;
  // Waits until every task of the group has ended.
  Task<void> Wait();
  // The same for a thread outside the workers (start-up, tests).
  void WaitBlocking();
  // The same for at most `limit` of real time; false when tasks were still
  // running then.
  bool WaitBlockingFor(std::chrono::steady_clock::duration limit);
  // Stop, then Wait.
  Task<void> Shutdown();
  // The tasks started and not yet ended.
  int Running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace harlix
