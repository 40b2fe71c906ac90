#include "Harlix/common/runtime/runtime.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace harlix {

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool blocking{8};
};

namespace {
// Function-local statics: another package may install its handler from its
// own static initialisation, before this file's globals would be constructed.
std::mutex& HandlerMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& FailureHandler() {
  static std::function<void(std::string_view)> handler;
  return handler;
}
Runtime* g_default = nullptr;
std::once_flag g_default_once;

void ReportFailure(const std::string& name, std::exception_ptr ep) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string msg = "task " + name + " failed: " + what;
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lk(HandlerMutex());
    h = FailureHandler();
  }
  if (h) {
    h(msg);
  } else {
    std::fprintf(stderr, "%s\n", msg.c_str());
  }
}
}  // namespace

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  int n = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the thread down.
          std::fprintf(stderr, "runtime handler failed: %s\n", e.what());
        }
      }
    });
  }
}

Runtime& Runtime::Default() {
  std::call_once(g_default_once, [] { g_default = new Runtime(); });
  return *g_default;
}

void Runtime::Shutdown() {
  if (!g_default) return;
  auto& impl = *g_default->impl_;
  impl.guard.reset();
  impl.io.stop();
  for (auto& t : impl.threads) {
    if (t.joinable()) t.join();
  }
  impl.blocking.join();
}

asio::io_context& Runtime::io() { return impl_->io; }
int Runtime::threads() const { return static_cast<int>(impl_->threads.size()); }

void SetTaskFailureHandler(std::function<void(std::string_view)> handler) {
  std::lock_guard lk(HandlerMutex());
  FailureHandler() = std::move(handler);
}

void Spawn(Task<void> task, std::string name) {
  // The new task always starts later from the runtime's queue, never inside
  // the caller: a caller may hold a lock the task takes.
  auto& io = Runtime::Default().io();
  asio::post(io, [&io, task = std::move(task), name = std::move(name)]() mutable {
    asio::co_spawn(io, std::move(task), [name = std::move(name)](std::exception_ptr ep) {
      if (ep) ReportFailure(name, ep);
    });
  });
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

Task<void> SleepUntil(TimePoint t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> Sleep(Duration d) { co_await SleepUntil(Clock::now() + d); }

Task<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

Task<void> RunBlockingRaw(void (*fn)(void*), void* arg) {
  std::exception_ptr failure;
  auto& pool = Runtime::Default().impl_->blocking;
  std::exception_ptr* pfailure = &failure;
  auto initiate = [&pool, fn, arg, pfailure](auto handler) {
    asio::post(pool, [fn, arg, pfailure, handler = std::move(handler)]() mutable {
      try {
        fn(arg);
      } catch (...) {
        *pfailure = std::current_exception();
      }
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
