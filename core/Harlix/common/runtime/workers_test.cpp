// The threading rule: a task stays on its worker, wake-ups from elsewhere
// come back to it, and a busy worker does not hold up the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/testing/testing.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;

// Runs `task` on worker `w` and waits for it from the test thread.
void RunOn(int w, Task<void> task) {
  auto done = std::make_shared<WaitGroup>();
  done->Add();
  harlix::testing::SpawnOn(w, [](Task<void> t, std::shared_ptr<WaitGroup> d) -> Task<void> {
    co_await std::move(t);
    d->Done();
  }(std::move(task), done));
  done->WaitBlocking();
}

TEST(Workers, EachWorkerIsOneThreadAndTasksStartWhereTheyAreSpawned) {
  Runtime& rt = Runtime::Default();
  ASSERT_GE(rt.workers(), 2);
  EXPECT_EQ(Runtime::CurrentWorker(), -1);
  std::vector<std::thread::id> ids(static_cast<size_t>(rt.workers()));
  for (int w = 0; w < rt.workers(); ++w) {
    RunOn(w, [](int w, std::thread::id& id) -> Task<void> {
      EXPECT_EQ(Runtime::CurrentWorker(), w);
      id = std::this_thread::get_id();
      // A child spawned here starts on the same worker.
      Event started;
      int child_worker = -1;
      harlix::testing::Spawn([](Event& e, int& cw) -> Task<void> {
        cw = Runtime::CurrentWorker();
        e.Set();
        co_return;
      }(started, child_worker));
      co_await started.Wait();
      EXPECT_EQ(child_worker, w);
    }(w, ids[static_cast<size_t>(w)]));
  }
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), ids.size());
}

// Worker i is held to the i-th processor of the set the process may run on
// (round again past its end), and runs there.
TEST(Workers, EachWorkerIsHeldToOneProcessorOfTheProcessesSetInOrder) {
  cpu_set_t allowed_set;
  CPU_ZERO(&allowed_set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed_set, &allowed_set), 0);  // this thread: the process's set
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed_set)) allowed.push_back(c);
  }
  ASSERT_FALSE(allowed.empty());
  Runtime& rt = Runtime::Default();
  // One worker per processor of the set (run under `taskset -c 0-2` this
  // makes three workers, not one per processor of the machine).
  if (std::getenv("HARLIX_WORKERS") == nullptr) {
    EXPECT_EQ(rt.workers(), std::max<int>(2, static_cast<int>(allowed.size())));
  }
  for (int w = 0; w < rt.workers(); ++w) {
    const int want = allowed[static_cast<size_t>(w) % allowed.size()];
    EXPECT_EQ(rt.WorkerCpu(w), want) << "worker " << w;
    RunOn(w, [](int want) -> Task<void> {
      cpu_set_t held;
      CPU_ZERO(&held);
      EXPECT_EQ(::pthread_getaffinity_np(pthread_self(), sizeof held, &held), 0);
      EXPECT_EQ(CPU_COUNT(&held), 1);
      EXPECT_TRUE(CPU_ISSET(want, &held));
      EXPECT_EQ(::sched_getcpu(), want);
      co_return;
    }(want));
  }
  EXPECT_EQ(rt.WorkerCpu(-1), -1);
  EXPECT_EQ(rt.WorkerCpu(rt.workers()), -1);
}

// Started under a smaller processor set (as `taskset` does), a process
// makes one worker per processor of that set: this test program, run again
// under three of its processors, passes the test above there.
TEST(Workers, UnderASmallerProcessorSetTheWorkersFollowIt) {
  if (std::getenv("HARLIX_WORKERS") != nullptr) GTEST_SKIP() << "HARLIX_WORKERS fixes the count";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 4) GTEST_SKIP() << "fewer than four processors to choose three of";
  cpu_set_t three;
  CPU_ZERO(&three);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 3; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &three);
      ++taken;
    }
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::sched_setaffinity(0, sizeof three, &three);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl("/proc/self/exe", "workers_test",
            "--gtest_filter=Workers.EachWorkerIsHeldToOneProcessorOfTheProcessesSetInOrder",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the worker count or placement under three processors was wrong";
}

TEST(Workers, ATaskResumesOnItsOwnWorkerAfterEveryKindOfWait) {
  const int w = Runtime::Default().workers() - 1;
  RunOn(w, [](int w) -> Task<void> {
    const auto me = std::this_thread::get_id();
    co_await Sleep(1ms);  // Fixed wait: a timer's expiry is the wait under test
    EXPECT_EQ(std::this_thread::get_id(), me) << "after a timer";
    co_await Yield();
    EXPECT_EQ(std::this_thread::get_id(), me) << "after a yield";
    std::thread::id pool_thread;
    auto note = [&pool_thread] { pool_thread = std::this_thread::get_id(); };
    co_await RunBlocking(std::move(note));
    EXPECT_NE(pool_thread, me);
    EXPECT_EQ(std::this_thread::get_id(), me) << "after blocking work";
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5ms);
    co_await ctx->Wait();
    EXPECT_EQ(std::this_thread::get_id(), me) << "after a context deadline";
    EXPECT_EQ(Runtime::CurrentWorker(), w);
  }(w));
}

TEST(Workers, AWaiterWokenFromAnotherWorkerResumesOnItsOwn) {
  struct Shared {
    Event event, waiting_for_event, waiting_for_lock;
    Chan<int> chan{0};
    AsyncMutex mu;
    std::thread::id waiter_thread, after_event, after_chan, after_lock, setter_thread;
  } s;
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(2);
  // Worker 0 waits on an event, a channel and a lock that worker 1 releases.
  harlix::testing::SpawnOn(0, [](Shared& s, std::shared_ptr<WaitGroup> wg) -> Task<void> {
    s.waiter_thread = std::this_thread::get_id();
    s.waiting_for_event.Set();
    co_await s.event.Wait();
    s.after_event = std::this_thread::get_id();
    auto v = co_await s.chan.Recv();
    EXPECT_EQ(v, std::optional<int>(7));
    s.after_chan = std::this_thread::get_id();
    s.waiting_for_lock.Set();
    auto g = co_await s.mu.Lock();
    s.after_lock = std::this_thread::get_id();
    g.Unlock();  // before Done: the test's state goes away once both are done
    wg->Done();
  }(s, wg));
  harlix::testing::SpawnOn(1, [](Shared& s, std::shared_ptr<WaitGroup> wg) -> Task<void> {
    s.setter_thread = std::this_thread::get_id();
    auto g = co_await s.mu.Lock();
    // Each release follows the waiter's word that it is about to wait, so the
    // waiter is (all but always) suspended when the release comes.
    co_await s.waiting_for_event.Wait();
    s.event.Set();
    co_await s.chan.Send(7);
    co_await s.waiting_for_lock.Wait();
    g.Unlock();
    wg->Done();
  }(s, wg));
  wg->WaitBlocking();
  EXPECT_NE(s.setter_thread, s.waiter_thread);
  EXPECT_EQ(s.after_event, s.waiter_thread);
  EXPECT_EQ(s.after_chan, s.waiter_thread);
  EXPECT_EQ(s.after_lock, s.waiter_thread);
}

TEST(Workers, ABusyWorkerDoesNotHoldUpTheOthers) {
  Runtime& rt = Runtime::Default();
  std::atomic<bool> busy_running{false}, stop{false};
  // Worker 0 computes without ever awaiting.
  harlix::testing::SpawnOn(0, [](std::atomic<bool>& running, std::atomic<bool>& stop) -> Task<void> {
    running = true;
    const auto until = Clock::now() + 5s;
    while (!stop.load() && Clock::now() < until) {
    }
    co_return;
  }(busy_running, stop));
  while (!busy_running.load()) std::this_thread::sleep_for(1ms);
  // Ping-pong through channels on every other worker meanwhile.
  const auto start = Clock::now();
  for (int w = 1; w < rt.workers(); ++w) {
    RunOn(w, []() -> Task<void> {
      auto ch = std::make_shared<Chan<int>>(0);
      harlix::testing::Spawn([](std::shared_ptr<Chan<int>> ch) -> Task<void> {
        for (int i = 0; i < 100; ++i) co_await ch->Send(i);
      }(ch));
      for (int i = 0; i < 100; ++i) {
        auto got = co_await ch->Recv();
        EXPECT_EQ(got, std::optional<int>(i));
      }
    }());
  }
  const auto took = Clock::now() - start;
  stop = true;
  EXPECT_LT(took, 2s) << "the other workers waited for the busy one";
}

TEST(AsyncMutex, HoldersNeverOverlapAcrossWorkersAndWaitersGoInOrder) {
  struct Shared {
    AsyncMutex mu;
    int inside = 0;
    int max_inside = 0;
    std::vector<int> order;
  } s;
  auto wg = std::make_shared<WaitGroup>();
  constexpr int kTasks = 16;
  wg->Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    harlix::testing::SpawnOn(i % Runtime::Default().workers(),
                             [](Shared& s, std::shared_ptr<WaitGroup> wg) -> Task<void> {
                               for (int round = 0; round < 20; ++round) {
                                 auto g = co_await s.mu.Lock();
                                 s.max_inside = std::max(s.max_inside, ++s.inside);
                                 co_await Yield();  // held across a suspension
                                 --s.inside;
                               }
                               wg->Done();
                             }(s, wg));
  }
  wg->WaitBlocking();
  EXPECT_EQ(s.max_inside, 1);

  // FIFO: three waiters queued behind a holder get the lock in that order.
  RunTask([](Shared& s) -> Task<void> {
    auto held = co_await s.mu.Lock();
    EXPECT_FALSE(s.mu.TryLock().has_value());
    auto finished = std::make_shared<WaitGroup>();
    for (int i = 0; i < 3; ++i) {
      finished->Add();
      harlix::testing::Spawn([](Shared& s, int i, std::shared_ptr<WaitGroup> finished) -> Task<void> {
        {
          auto g = co_await s.mu.Lock();
          s.order.push_back(i);
        }
        finished->Done();
      }(s, i, finished));
      // The waiter runs on this worker: after a few turns it has queued.
      co_await harlix::testing::LetQueuedTasksRun();
    }
    held.Unlock();
    co_await finished->Wait();
  }(s));
  EXPECT_EQ(s.order, (std::vector<int>{0, 1, 2}));
}

TEST(TaskGroup, StopCancelsTheTasksAndWaitReturnsWhenTheyHaveEnded) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(group.Spawn(
        [](ContextPtr ctx, std::atomic<int>& ended) -> Task<void> {
          co_await ctx->Wait();
          co_await harlix::testing::LetQueuedTasksRun();  // some clean-up after the cancellation
          ++ended;
        }(group.Ctx(), ended),
        "waits"));
  }
  // A task that throws still counts out.
  ASSERT_TRUE(group.Spawn([]() -> Task<void> {
    co_await Yield();
    throw std::runtime_error("expected failure");
  }()));
  for (int i = 0; i < 200 && group.Running() > 6; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.Running(), 6);
  EXPECT_FALSE(group.Ctx()->Done());
  group.Stop();
  EXPECT_TRUE(group.Ctx()->Done());
  EXPECT_FALSE(group.Spawn([]() -> Task<void> { co_return; }())) << "a stopped group starts nothing";
  group.WaitBlocking();
  EXPECT_EQ(ended.load(), 6);
  EXPECT_EQ(group.Running(), 0);

  // Shutdown from a task: stop, then wait.
  TaskGroup second;
  std::atomic<bool> saw_cancel{false};
  second.Spawn([](ContextPtr ctx, std::atomic<bool>& saw) -> Task<void> {
    co_await ctx->Wait();
    saw = true;
  }(second.Ctx(), saw_cancel));
  RunTask(second.Shutdown());
  EXPECT_TRUE(saw_cancel.load());
}

// Spawns from several threads racing a Stop: every task the group took has
// ended by the time the wait returns, and a refused one never runs.
TEST(TaskGroup, SpawnsRacingAStopAreRefusedOrWaitedFor) {
  for (int round = 0; round < 20; ++round) {
    TaskGroup group;
    std::atomic<int> accepted{0}, ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> spawners;
    for (int t = 0; t < 4; ++t) {
      spawners.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 100; ++i) {
          auto task = [](std::atomic<int>& ran) -> Task<void> {
            co_await Yield();
            ++ran;
          }(ran);
          if (group.Spawn(std::move(task))) ++accepted;
        }
      });
    }
    go = true;
    // Each round stops the group at a later point of the 400 spawns.
    while (accepted.load() < round * 20) std::this_thread::yield();
    group.Stop();
    group.WaitBlocking();
    const int ended_at_wait = ran.load();
    for (auto& t : spawners) t.join();
    EXPECT_EQ(ended_at_wait, accepted.load()) << "round " << round;
    EXPECT_EQ(ran.load(), accepted.load());
    EXPECT_EQ(group.Running(), 0);
  }
}

TEST(Blocking, MoreCallersThanThePoolHoldsAllFinish) {
  constexpr int kCallers = kBlockingQueueLimit * 2;
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(kCallers);
  std::atomic<int> ran{0};
  for (int i = 0; i < kCallers; ++i) {
    harlix::testing::Spawn([](std::atomic<int>& ran, std::shared_ptr<WaitGroup> wg) -> Task<void> {
      auto work = [&ran] {
        std::this_thread::sleep_for(100us);  // Fixed wait: stands for the blocking work that holds a pool thread
        ++ran;
      };
      co_await RunBlocking(std::move(work));
      wg->Done();
    }(ran, wg));
  }
  wg->WaitBlocking();
  EXPECT_EQ(ran.load(), kCallers);
}

}  // namespace
}  // namespace harlix
