/*
 * Checks how Group shares one run among the callers of a key, when a finished call stays the key's
 * answer, and how errors and exceptions reach the callers. The concurrent tests hold the first run
 * on an event, wait until the others have joined, and only then set it, so the outcome does not
 * depend on thread timing. Different return values show whose function ran.
 */
#include "Harlix/common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "Harlix/testing/testing.h"

namespace harlix::common::singleflight {
namespace {

using namespace std::chrono_literals;
using harlix::testing::RunTask;

// A function that counts its runs, waits until `release` is set and returns `v`.
Group<int>::Func Slow(std::atomic<int>& runs, std::shared_ptr<Event> release, int v) {
  // `runs` is captured by reference and must outlive the run; the event is shared, so the function
  // keeps it alive by itself.
  return [&runs, release, v]() -> Task<harlix::Result<int>> {
    ++runs;
    co_await release->Wait(Clock::now() + 5s);
    co_return v;
  };
}

using harlix::testing::Start;

// Whether `want` callers have joined the call of key "k" within a deadline
// (the joining tasks run on the workers).
bool JoinedWithin(Group<int>& g, int want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Joined leaves out the caller that started the call and falls to 0 once the call has finished,
  // so this works only while the run is still held.
  while (g.Joined("k") < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Group, ConcurrentCallersOfOneKeyShareOneRun) {
  Group<int> g;
  std::atomic<int> runs{0};
  auto release = std::make_shared<Event>();
  auto first = Start(g.Do("k", Slow(runs, release, 42)));
  while (runs == 0) std::this_thread::sleep_for(1ms);
  // The first call entered the map before its function ran, so these two join it and their
  // functions, which would return 7 and 9, never run.
  auto second = Start(g.Do("k", Slow(runs, release, 7)));
  auto via_chan = g.DoChan(harlix::testing::Tasks(), "k", Slow(runs, release, 9));
  ASSERT_TRUE(JoinedWithin(g, 2)) << "the second caller's task never joined the call";
  // Set any earlier, the run could end and free its key first, and a late caller would start a
  // second run.
  release->Set();
  auto a = RunTask(first->Recv(Clock::now() + 5s));
  auto b = RunTask(second->Recv(Clock::now() + 5s));
  auto c = RunTask(via_chan->Recv(Clock::now() + 5s));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(a->val, 42);
  EXPECT_EQ(b->val, 42);
  EXPECT_EQ(c->val, 42);
  // The starter reads the number of joined callers after the run; it is 2 here, so its result
  // counts as shared too.
  EXPECT_TRUE(a->shared) << "others joined before it returned";
  EXPECT_TRUE(b->shared);
  EXPECT_TRUE(c->shared);
}

TEST(Group, FinishedCallsAreKeptOnlyWithStoreResult) {
  struct Case {
    const char* name;
    bool store;
    bool forget;
    int want_runs;
    bool want_shared;
  };
  const Case cases[] = {
      {"kept", true, false, 1, true},
      {"kept then forgotten", true, true, 2, false},
      {"not kept", false, false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group<int> g;
    g.store_result = c.store;
    int runs = 0;
    auto fn = [&runs]() -> Task<harlix::Result<int>> { co_return ++runs; };
    auto first = RunTask(g.Do("k", fn));
    EXPECT_FALSE(first.shared);
    if (c.forget) g.Forget("k");
    auto second = RunTask(g.Do("k", fn));
    EXPECT_EQ(runs, c.want_runs);
    // The value is the run's number: 1 when the kept call answers, 2 when the key was gone and the
    // function ran again.
    EXPECT_EQ(second.val, c.want_runs == 1 ? 1 : 2);
    EXPECT_EQ(second.shared, c.want_shared);
  }
}

// Forgetting a key while its call runs lets a new call start; the old call's
// end leaves the new one (kept with StoreResult) in place.
TEST(Group, ForgetDuringACallStartsAFreshOneThatTheOldCallDoesNotRemove) {
  Group<int> g;
  g.store_result = true;
  std::atomic<int> runs{0};
  auto release = std::make_shared<Event>();
  auto old_call = Start(g.Do("k", Slow(runs, release, 1)));
  while (runs == 0) std::this_thread::sleep_for(1ms);
  // This drops only the map entry; the old call lives on in its task, so the next Do finds no key
  // and runs beside it.
  g.Forget("k");
  auto fresh = RunTask(g.Do("k", [&runs]() -> Task<harlix::Result<int>> {
    ++runs;
    co_return 2;
  }));
  EXPECT_EQ(fresh.val, 2);
  release->Set();
  auto old = RunTask(old_call->Recv(Clock::now() + 5s));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->val, 1);
  // An answer of 3 would mean that the old call's end had removed the fresh entry, and 1 that it
  // had replaced it.
  auto kept = RunTask(g.Do("k", [&runs]() -> Task<harlix::Result<int>> {
    ++runs;
    co_return 3;
  }));
  EXPECT_EQ(kept.val, 2) << "the fresh call stays the key's answer";
  EXPECT_EQ(runs, 2);
}

TEST(Group, ErrorsAreSharedLikeValues) {
  Group<int> g;
  g.store_result = true;
  auto fail = []() -> Task<harlix::Result<int>> { co_return Fail(Error::New("lookup failed")); };
  EXPECT_EQ(RunTask(g.Do("k", fail)).err.Text(), "lookup failed");
  // The kept call answers with its error, so this function does not run; after Reset the same one
  // does, and the error is gone.
  auto again = RunTask(g.Do("k", []() -> Task<harlix::Result<int>> { co_return 1; }));
  EXPECT_EQ(again.err.Text(), "lookup failed");
  EXPECT_TRUE(again.shared);
  g.Reset();
  EXPECT_FALSE(RunTask(g.Do("k", []() -> Task<harlix::Result<int>> { co_return 1; })).err);
}

// An exception inside the function reaches every waiter as an error and the
// process goes on, for callers of Do and of DoChan alike.
TEST(Group, ExceptionInTheFunctionIsReturnedToEveryWaiter) {
  for (bool first_by_chan : {false, true}) {
    SCOPED_TRACE(first_by_chan ? "started by DoChan" : "started by Do");
    Group<int> g;
    auto release = std::make_shared<Event>();
    std::atomic<bool> started{false};
    Group<int>::Func boom = [release, &started]() -> Task<harlix::Result<int>> {
      started = true;
      co_await release->Wait(Clock::now() + 5s);
      throw std::runtime_error("boom");
    };
    // Both ways of starting yield a queue for one result, so the rest of the test is the same for
    // them.
    std::shared_ptr<Chan<Result<int>>> first =
        first_by_chan ? g.DoChan(harlix::testing::Tasks(), "k", boom) : Start(g.Do("k", boom));
    while (!started) std::this_thread::sleep_for(1ms);
    auto joined = Start(g.Do("k", boom));
    auto joined_chan = g.DoChan(harlix::testing::Tasks(), "k", boom);
    ASSERT_TRUE(JoinedWithin(g, 2)) << "the joining callers never reached the call";
    release->Set();
    for (auto* ch : {&first, &joined, &joined_chan}) {
      auto r = RunTask((*ch)->Recv(Clock::now() + 5s));
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(IsPanicError(r->err));
      // Searching backwards from position 0 can match only at the very start, so 0 means the text
      // begins with the message and the empty line; the stack trace after them varies.
      EXPECT_EQ(r->err.Text().rfind("boom\n\n", 0), 0u) << r->err.Text();
    }
    // The key is free again.
    EXPECT_EQ(RunTask(g.Do("k", []() -> Task<harlix::Result<int>> { co_return 5; })).val, 5);
  }
}

}  // namespace
}  // namespace harlix::common::singleflight
