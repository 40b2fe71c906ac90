#include "app/common/task_scope.h"

#include <QCoreApplication>
#include <algorithm>
#include <vector>

namespace norvane {

struct TaskScope::State {
  bool cancelled = false;
  int running = 0;
  std::vector<std::shared_ptr<Wait>> waits;

  void cancel() {
    cancelled = true;
    // A cancelled wait's coroutine may unwind into waits of this scope
    // again; those are refused at once, so the loop ends.
    while (!waits.empty()) {
      auto wait = std::move(waits.back());
      waits.pop_back();
      wait->cancelWait();
    }
  }
};

namespace {

// The scopes of the Qt loop's thread.
struct Scopes {
  std::shared_ptr<TaskScope::State> root = std::make_shared<TaskScope::State>();
  std::shared_ptr<TaskScope::State> current;
  std::vector<std::weak_ptr<TaskScope::State>> all;
  bool atExit = false;
};

Scopes& scopes() {
  thread_local Scopes s;
  return s;
}

// The application's end cancels what is still waiting: nothing will resume
// it once the loop is gone.
void watchApplicationEnd() {
  auto& s = scopes();
  if (s.atExit || !QCoreApplication::instance()) return;
  s.atExit = true;
  qAddPostRoutine(&TaskScope::cancelAll);
}

QCoro::Task<> runOwned(std::shared_ptr<TaskScope::State> scope, QCoro::Task<> task) {
  struct Count {
    TaskScope::State& scope;
    explicit Count(TaskScope::State& s) : scope(s) { ++scope.running; }
    ~Count() { --scope.running; }
  } count(*scope);
  try {
    co_await task;
  } catch (const TaskCancelled&) {
  }
}

}  // namespace

TaskScope::TaskScope() : state_(std::make_shared<State>()) {
  watchApplicationEnd();
  auto& all = scopes().all;
  std::erase_if(all, [](const std::weak_ptr<State>& s) { return s.expired(); });
  all.push_back(state_);
}

TaskScope::~TaskScope() { cancel(); }

void TaskScope::adopt(QCoro::Task<> task) { auto running = runOwned(state_, std::move(task)); }

void TaskScope::cancel() { state_->cancel(); }

bool TaskScope::cancelled() const { return state_->cancelled; }

int TaskScope::running() const { return state_->running; }

std::shared_ptr<TaskScope::State> TaskScope::current() {
  auto& s = scopes();
  watchApplicationEnd();
  return s.current ? s.current : s.root;
}

void TaskScope::cancelAll() {
  auto& s = scopes();
  const auto all = s.all;
  for (const auto& weak : all) {
    if (auto scope = weak.lock()) scope->cancel();
  }
  // The root stays open for what runs after (the rest of the shutdown).
  auto waiting = std::move(s.root->waits);
  s.root->waits.clear();
  for (const auto& wait : waiting) wait->cancelWait();
}

bool TaskScope::hold(const std::shared_ptr<State>& scope, std::shared_ptr<Wait> wait) {
  if (scope->cancelled) return false;
  scope->waits.push_back(std::move(wait));
  return true;
}

void TaskScope::release(const std::weak_ptr<State>& scope, const Wait* wait) {
  auto s = scope.lock();
  if (!s) return;
  std::erase_if(s->waits, [wait](const std::shared_ptr<Wait>& w) { return w.get() == wait; });
}

TaskScope::Enter::Enter(std::shared_ptr<State> scope) : previous_(std::exchange(scopes().current, std::move(scope))) {}

TaskScope::Enter::~Enter() { scopes().current = std::move(previous_); }

}  // namespace norvane
