#include "Harlix/common/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/timer.h"

namespace asio = boost::asio;

namespace harlix {

namespace {
thread_local int t_worker = -1;
}  // namespace

// One event loop and the one thread that runs it.
struct Worker {
  // Concurrency hint 1: exactly one thread runs this loop, so Asio keeps
  // the loop's own work in a thread-private queue.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  int cpu = -1;  // the processor the thread is held to; -1: none
};

// Places in the blocking pool: a job takes one before it is queued and gives
// it back when it has run; a task finding none waits for one.
class BlockingPlaces {
 public:
  Task<void> Take() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu_);
      if (free_ > 0) {
        --free_;
        co_return;
      }
      w = Waiter::Make();
      waiting_.push_back(w);
    }
    // Give() hands its place straight to the first waiter.
    co_await w->Wait();
  }

  void Give() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next->Wake();
  }

 private:
  std::mutex mu_;
  int free_ = kBlockingQueueLimit;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

struct Runtime::Impl {
  RuntimeOptions options;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<unsigned> next{0};
  asio::thread_pool blocking{kBlockingThreads};
  BlockingPlaces places;
  // Counted down by each worker once it holds to its processor (or cannot).
  // Kept for the runtime's life: a worker may still be inside count_down
  // when the constructor's wait returns.
  std::unique_ptr<std::latch> placed;
};

namespace {
Runtime* g_default = nullptr;
std::once_flag g_default_once;

// The processors the process may run on (its main thread's set, whichever
// thread starts the runtime), in ascending order; empty when the kernel does
// not say.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(::getpid(), sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// Holds the calling thread to `cpu`; false when the kernel refuses.
bool HoldToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// One worker per processor the process may run on: under `taskset` or a
// container's processor set, a worker per processor of the machine would put
// several loops on one processor and make them take turns.
int WorkerCount(const std::vector<int>& cpus) {
  if (const char* env = std::getenv("HARLIX_WORKERS")) {
    int n = std::atoi(env);
    if (n >= 1 && n <= 1024) return std::max(2, n);
  }
  const int allowed =
      cpus.empty() ? static_cast<int>(std::thread::hardware_concurrency()) : static_cast<int>(cpus.size());
  return std::max(2, allowed);
}

void RunWorker(Worker& w, int index, int cpu, std::latch& placed) {
  t_worker = index;
  // Set before the loop runs; the constructor waits until every worker has
  // set its own, so WorkerCpu reads it without a lock.
  w.cpu = cpu >= 0 && HoldToCpu(cpu) ? cpu : -1;
  placed.count_down();
  // Named for profilers and debuggers: "worker-3".
  const std::string name = "worker-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    try {
      w.io.run();
      return;
    } catch (const std::exception& e) {
      // A handler that throws must not take the worker down.
      std::fprintf(stderr, "runtime handler failed: %s\n", e.what());
    }
  }
}

void CoSpawn(asio::io_context& io, Task<void> task, std::string name) {
  asio::co_spawn(io, std::move(task), [name = std::move(name)](std::exception_ptr ep) {
    if (ep) ReportTaskFailure(name, ep);
  });
}

void PostSpawn(asio::io_context& io, Task<void> task, std::string name) {
  asio::post(io, [&io, task = std::move(task), name = std::move(name)]() mutable {
    CoSpawn(io, std::move(task), std::move(name));
  });
}
}  // namespace

void ReportTaskFailure(std::string_view name, std::exception_ptr ep) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string msg = "task " + std::string(name) + " failed: " + what;
  // A task ran, so the runtime exists; its options never change.
  const auto& h = Runtime::Default().impl_->options.on_task_failure;
  if (h) {
    h(msg);
  } else {
    std::fprintf(stderr, "%s\n", msg.c_str());
  }
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const std::vector<int> cpus = AllowedCpus();
  const int n = WorkerCount(cpus);
  for (int i = 0; i < n; ++i) impl_->workers.push_back(std::make_unique<Worker>());
  impl_->placed = std::make_unique<std::latch>(n);
  for (int i = 0; i < n; ++i) {
    Worker& w = *impl_->workers[i];
    const int cpu = cpus.empty() ? -1 : cpus[static_cast<size_t>(i) % cpus.size()];
    w.thread = std::thread([&w, i, cpu, placed = impl_->placed.get()] { RunWorker(w, i, cpu, *placed); });
  }
  impl_->placed->wait();
}

bool Runtime::Start(RuntimeOptions options) {
  bool started = false;
  std::call_once(g_default_once, [&] {
    g_default = new Runtime(std::move(options));
    started = true;
  });
  return started;
}

Runtime& Runtime::Default() {
  std::call_once(g_default_once, [] { g_default = new Runtime(RuntimeOptions{}); });
  return *g_default;
}

void Runtime::Shutdown() {
  if (!g_default) return;
  auto& impl = *g_default->impl_;
  for (auto& w : impl.workers) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : impl.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  impl.blocking.join();
}

int Runtime::CurrentWorker() { return t_worker; }

int Runtime::workers() const { return static_cast<int>(impl_->workers.size()); }

int Runtime::WorkerCpu(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= impl_->workers.size()) return -1;
  return impl_->workers[static_cast<size_t>(index)]->cpu;
}

int Runtime::NextWorker() {
  return static_cast<int>(impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->workers.size());
}

asio::io_context& Runtime::worker(int index) { return impl_->workers[static_cast<size_t>(index)]->io; }

asio::io_context& Runtime::io() {
  const int current = t_worker;
  return worker(current >= 0 ? current : NextWorker());
}

void Runtime::Detach(int worker, Task<void> task, std::string name) {
  Runtime& rt = Default();
  PostSpawn(worker >= 0 ? rt.worker(worker) : rt.io(), std::move(task), std::move(name));
}

void BlockOnVoid(Task<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(Runtime::Default().io(), std::move(task), [&done](std::exception_ptr ep) {
    if (ep) {
      done.set_exception(ep);
    } else {
      done.set_value();
    }
  });
  fut.get();
}

namespace {
// What RunBoth's calling task and its second task share; both run on one
// worker, so no lock guards it.
struct BothState {
  bool second_done = false;
  // The calling task, once it waits for the second one's end.
  std::optional<asio::any_completion_handler<void()>> waiting;
};
}  // namespace

Task<void> RunBoth(Task<void> first, Task<void> second, std::string_view name) {
  auto state = std::make_shared<BothState>();
  // Named, and the executor awaited apart: a lambda temporary in a full
  // expression that awaits would be destroyed twice (GCC 12).
  auto ended = [state, name = std::string(name)](std::exception_ptr ep) {
    if (ep) ReportTaskFailure(name, ep);
    state->second_done = true;
    if (state->waiting) {
      auto resume = std::move(*state->waiting);
      state->waiting.reset();
      std::move(resume)();
    }
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(second), std::move(ended));
  std::exception_ptr failure;
  try {
    co_await std::move(first);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!state->second_done) {
    // A raw pointer: the frame keeps the state alive while it waits.
    BothState* raw = state.get();
    auto wait = [raw](auto handler) { raw->waiting.emplace(std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait), asio::use_awaitable);
  }
  if (failure) std::rethrow_exception(failure);
}

Task<void> SleepUntil(TimePoint t) {
  runtime_detail::Timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> Sleep(Duration d) { co_await SleepUntil(RuntimeNow() + d); }

Task<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

Task<void> RunBlockingRaw(void (*fn)(void*), void* arg) {
  auto& impl = *Runtime::Default().impl_;
  co_await impl.places.Take();
  std::exception_ptr failure;
  std::exception_ptr* pfailure = &failure;
  BlockingPlaces* places = &impl.places;
  asio::thread_pool* pool = &impl.blocking;
  auto initiate = [pool, places, fn, arg, pfailure](auto handler) {
    asio::post(*pool, [places, fn, arg, pfailure, handler = std::move(handler)]() mutable {
      try {
        fn(arg);
      } catch (...) {
        *pfailure = std::current_exception();
      }
      places->Give();
      // Back to the caller's own worker.
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

Task<void> RunBlockingVoid(std::function<void()> f) {
  co_await RunBlockingRaw(
      +[](void* p) { (*static_cast<std::function<void()>*>(p))(); }, &f);
}

}  // namespace harlix
