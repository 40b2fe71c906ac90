/*
 * Checks that tasks run, fail, block and wait as the runtime and its synchronisation primitives
 * promise. The tests drive coroutines through RunTask and use its result, while Spawn adds tasks
 * that run beside them on the one process-wide runtime. Events, channels and yields force the
 * order in which tasks proceed, and LetQueuedTasksRun gives spawned tasks their turns before a
 * state is checked. Objects on a test's stack are handed to its tasks by reference or pointer, so
 * a test has to see those tasks finish before it returns.
 */
#include "Harlix/common/runtime/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;

TEST(Runtime, FailedTaskIsReportedAndProcessGoesOn) {
  // The test program's runtime has no failure handler, so failures go to
  // standard error, which the test reads through a pipe for a while.
  int fds[2];
  // Non-blocking, so a read of the empty pipe returns -1 at once and the loop below can give up
  // instead of hanging when no message comes.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  // Keeps the real standard error to put back later. The expectations come after that, so their
  // own output does not land in the pipe.
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  harlix::testing::Spawn(
      []() -> Task<void> {
        // Suspends once, so the exception is thrown from a resumed coroutine and not during its
        // first run.
        co_await Yield();
        throw std::runtime_error("boom");
      }(),
      "thrower");
  std::string seen;
  // Stops at the first newline, which ends the report. With 200 tries and a 5 ms sleep after each
  // empty read, a missing message fails the test after about a second.
  for (int i = 0; i < 200 && seen.find('\n') == std::string::npos; ++i) {
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(seen, "task thrower failed: boom\n");
  EXPECT_FALSE(Runtime::Start(RuntimeOptions{}));  // already running: its options stay
  // A worker still takes and finishes a task after the earlier failure.
  EXPECT_EQ(RunTask([]() -> Task<int> { co_return 7; }()), 7);
}

TEST(Runtime, SpawnNeverRunsTheTaskInsideTheCaller) {
  // A caller may hold a lock the new task takes, so the task must not start
  // inside Spawn: on the caller's thread it may run only after Spawn returned.
  struct Seen {
    std::thread::id caller;
    std::atomic<bool> spawn_returned{false};
    std::atomic<bool> inside{false};
    Event done;
  } seen;
  RunTask([](Seen& s) -> Task<void> {
    s.caller = std::this_thread::get_id();
    harlix::testing::Spawn([](Seen& s2) -> Task<void> {
      // Counts as inside only on the caller's thread and before the flag is raised. On another
      // worker the task may rightly start before Spawn has returned, so the thread comparison
      // keeps that case from failing the test.
      s2.inside = std::this_thread::get_id() == s2.caller && !s2.spawn_returned;
      s2.done.Set();
      co_return;
    }(s));
    s.spawn_returned = true;
    // Suspending here frees the worker to run the spawned task, and its result is written before
    // done is set, so the check below reads a final value.
    co_await s.done.Wait();
  }(seen));
  EXPECT_FALSE(seen.inside);
}

TEST(Runtime, RunBlockingResumesWithResult) {
  int v = RunTask([]() -> Task<int> { co_return co_await RunBlocking([] { return 41 + 1; }); }());
  EXPECT_EQ(v, 42);
  // A function with captures that own memory, named before the co_await.
  auto host = std::make_shared<std::string>(64, 'h');
  size_t n = RunTask([](std::shared_ptr<std::string> h) -> Task<size_t> {
    // Captures a shared pointer and a string copy, 64 characters each, so the sum is 128 only if
    // both captures reach the pool intact.
    auto both = [h, copy = *h] { return h->size() + copy.size(); };
    co_return co_await RunBlocking(std::move(both));
  }(host));
  EXPECT_EQ(n, 128u);
  // Every copy of the pointer must have been destroyed exactly once: a leaked capture would leave
  // the count above 1.
  EXPECT_EQ(host.use_count(), 1);
  std::string seen;
  RunTask([](std::string& out) -> Task<void> {
    std::string word = "blocking";
    std::function<void()> store = [&out, word] { out = word; };
    co_await RunBlockingVoid(std::move(store));
  }(seen));
  EXPECT_EQ(seen, "blocking");
}

// The exception is thrown on a pool thread, kept as an exception_ptr by RunBlockingRaw and
// rethrown in the waiting task, so an ordinary catch around the co_await sees it.
TEST(Runtime, RunBlockingPassesFailureToTheTask) {
  bool caught = RunTask([]() -> Task<bool> {
    try {
      co_await RunBlocking([]() -> int { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

// What the two halves of RunBoth saw.
struct Halves {
  std::thread::id caller, second_thread;
  bool second_ended = false;
  bool ended_before_return = false;
  std::string escaped;  // what reached the caller
};

// Sets the event before it may throw, because SecondHalf waits for it without a deadline and
// RunBoth returns only when both halves have ended.
Task<void> FirstHalf(Event* go, bool fail) {
  co_await Yield();
  go->Set();
  if (fail) throw std::runtime_error("first");
}

Task<void> SecondHalf(Halves* h, Event* go, bool fail) {
  h->second_thread = std::this_thread::get_id();
  co_await go->Wait();
  // Ends a few turns of the worker after the first half, so a RunBoth that
  // resumed its caller once the first half ended would be seen.
  co_await harlix::testing::LetQueuedTasksRun();
  // Recorded before the possible throw, so a failing second half also counts as ended.
  h->second_ended = true;
  if (fail) throw std::runtime_error("second");
}

TEST(Runtime, RunBothReturnsOnceBothHalvesEnded) {
  struct Case {
    const char* name;
    bool first_fails, second_fails;
    const char* escaped;  // the first half's failure only
  };
  // Only the first half's exception reaches the caller. In the last case "second" goes to the task
  // failure handler under the name "halves", so the expected text is empty.
  const Case cases[] = {
      {"both end", false, false, ""},
      {"first fails", true, false, "first"},
      {"second fails", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Halves h;
    RunTask([](Halves* h, const Case* c) -> Task<void> {
      h->caller = std::this_thread::get_id();
      // Lives in this task's frame while both halves hold its address, which works because RunBoth
      // does not return before both are done with it.
      Event go;
      try {
        co_await RunBoth(FirstHalf(&go, c->first_fails), SecondHalf(h, &go, c->second_fails), "halves");
      } catch (const std::runtime_error& e) {
        h->escaped = e.what();
      }
      // Copied right after RunBoth returns or throws: reading second_ended only after RunTask
      // could hide a return that came too early.
      h->ended_before_return = h->second_ended;
    }(&h, &c));
    EXPECT_TRUE(h.ended_before_return);
    EXPECT_EQ(h.second_thread, h.caller);  // beside the caller, on its worker
    EXPECT_EQ(h.escaped, c.escaped);
  }
}

TEST(Sync, EventWakesEveryWaiterAndStaysSet) {
  Event ev;
  std::atomic<int> woke{0};
  RunTask([](Event& e, std::atomic<int>& w) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      harlix::testing::Spawn([](Event& e, std::atomic<int>& w) -> Task<void> {
        if (co_await e.Wait()) ++w;
      }(e, w));
    }
    co_await harlix::testing::LetQueuedTasksRun();
    EXPECT_EQ(w, 0);  // all three wait
    e.Set();
    co_await harlix::testing::LetQueuedTasksRun();
  }(ev, woke));
  EXPECT_EQ(woke, 3);
  // A wait that begins after Set returns true without suspending, since the event stays set.
  EXPECT_TRUE(RunTask([](Event& e) -> Task<bool> { co_return co_await e.Wait(); }(ev)));
}

TEST(Sync, EventWaitTimesOutAtItsDeadline) {
  Context::WithTimeout(Context::Background(), 1s);  // starts the runtime first
  SimulatedClock clock;
  Event ev;
  const TimePoint deadline = clock.Now() + 30ms;
  // -1 means still waiting, 0 timed out and 1 set, so the test can tell an unfinished wait from a
  // timeout.
  std::atomic<int> woken{-1};
  std::atomic<TimePoint::rep> ended{0};
  harlix::testing::Spawn([](Event& e, TimePoint d, std::atomic<int>& w, std::atomic<TimePoint::rep>& t) -> Task<void> {
    const bool set = co_await e.Wait(d);
    // The time is stored before woken, so once the test sees woken change, ended already holds its
    // value.
    t = RuntimeNow().time_since_epoch().count();
    w = set ? 1 : 0;
  }(ev, deadline, woken, ended));
  clock.Advance(29ms);
  // 29 ms and 1 ms add up to exactly the 30 ms deadline, so a wait must end when the clock reaches
  // its deadline, not only once it has passed it.
  clock.Advance(1ms);
  ASSERT_TRUE(harlix::testing::Eventually([&] { return woken != -1; })) << "never timed out";
  EXPECT_EQ(woken, 0);
  EXPECT_GE(TimePoint(Duration(ended.load())), deadline) << "timed out early";
}

// With capacity 0 a Send completes only when a receiver takes the value, so the sent flag stays
// false until Recv. The second round of queued tasks lets the sender resume and store its result.
TEST(Sync, ChanRendezvousAndClose) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  RunTask([](Chan<int>& c, std::atomic<bool>& s) -> Task<void> {
    harlix::testing::Spawn([](Chan<int>& c, std::atomic<bool>& s) -> Task<void> { s = co_await c.Send(5); }(c, s));
    co_await harlix::testing::LetQueuedTasksRun();
    EXPECT_FALSE(s);  // nobody received yet
    auto v = co_await c.Recv();
    EXPECT_EQ(v, std::optional<int>(5));
    co_await harlix::testing::LetQueuedTasksRun();
  }(ch, sent));
  EXPECT_TRUE(sent);
  ch.Close();
  EXPECT_FALSE(RunTask([](Chan<int>& c) -> Task<std::optional<int>> { co_return co_await c.Recv(); }(ch)));
}

// Three values fill the buffer and the fourth is refused. Closing keeps what is buffered: 1, 2 and
// 3 still come out in order, and only then does TryRecv return nothing.
TEST(Sync, BufferedChanKeepsOrder) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));
  ch.Close();
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Context, CancelPropagatesToChildrenAndWakesWaiters) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  // The key is the address of the type_info object, and the lookup below passes the same address.
  // This context sits two levels below parent, so the cancellation has to pass through child to
  // reach the waiter.
  auto valued = Context::WithValue(child, &typeid(int), std::make_shared<const int>(9));
  EXPECT_FALSE(valued->Done());
  EXPECT_EQ(*valued->ValueAs<int>(&typeid(int)), 9);
  std::atomic<bool> woke{false};
  RunTask([](ContextPtr c, CancelFunc& cancel, std::atomic<bool>& w) -> Task<void> {
    harlix::testing::Spawn([](ContextPtr c, std::atomic<bool>& w) -> Task<void> {
      co_await c->Wait();
      w = true;
    }(c, w));
    co_await harlix::testing::LetQueuedTasksRun();
    EXPECT_FALSE(w);  // it waits
    cancel();
    co_await harlix::testing::LetQueuedTasksRun();
  }(valued, cancel, woke));
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err(), errors::Canceled());
  cancel_child();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [inner, cancel_inner] = Context::WithTimeout(ctx, 10s);
  EXPECT_EQ(inner->Deadline(), ctx->Deadline());  // the earlier deadline wins
  // The inner context asks for 10 s but inherits the outer 20 ms, so this wait is short.
  RunTask([](ContextPtr c) -> Task<void> { co_await c->Wait(); }(inner));
  EXPECT_TRUE(inner->Err().Is(errors::DeadlineExceeded()));
  EXPECT_TRUE(inner->Err().IsTimeout());
  auto [past, cancel_past] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  // A deadline one second in the past makes the context done on creation, with no wait needed.
  EXPECT_TRUE(past->Done());
  cancel();
  cancel_inner();
  cancel_past();
}

TEST(Context, WaiterObservesCancellation) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  WakeReason r = RunTask([](ContextPtr c, CancelFunc cancel) -> Task<WakeReason> {
    // The cancellation runs on this worker once this task waits.
    harlix::testing::Spawn([](CancelFunc c) -> Task<void> {
      co_await Yield();
      c();
    }(cancel));
    auto w = Waiter::Make();
    // Nothing calls Wake on this waiter, so only the context can end the wait early. The 5 s
    // deadline turns a lost cancellation into a kTimeout result instead of a hang.
    co_return co_await w->Wait(Clock::now() + 5s, c.get());
  }(ctx, cancel));
  EXPECT_EQ(r, WakeReason::kCanceled);
}

}  // namespace
}  // namespace harlix
