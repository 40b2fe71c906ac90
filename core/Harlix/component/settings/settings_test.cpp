/*
 * Checks that a publication reaches threads that already hold a copy of the older snapshot, and
 * that a ThreadScope stays invisible to Published and to other threads. Reader supplies a
 * long-lived second thread, since a fresh one would have no old copy to go stale. The tests change
 * the one Engine() of the process, so its settings carry over from case to case.
 */
#include "Harlix/component/settings/settings.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Harlix/component/settings/published.h"

namespace harlix::component::settings {
namespace {

// A thread that reads the settings when told to, so that one thread's copy
// of the snapshot is taken before a publication and asked after it.
class Reader {
 public:
  Reader() : thread_([this] { Loop(); }) {}
  ~Reader() {
    Run(nullptr);
    thread_.join();
  }
  // Runs `f` on the reader's thread and waits for it; null ends the thread.
  void Run(std::function<void()> f) {
    // One job is handed over at a time: pending_ goes true here and false once Loop has run it,
    // which makes it fine for jobs to capture the caller's locals by reference.
    std::unique_lock lk(mu_);
    job_ = std::move(f);
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return !pending_; });
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return pending_; });
      const bool stop = !job_;
      // The job runs with mu_ held, so it must not call Run on the same reader.
      if (job_) job_();
      pending_ = false;
      cv_.notify_all();
      if (stop) return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool pending_ = false;
  // Declared last so that the mutex, the condition variable and the flag exist before Loop starts
  // using them.
  std::thread thread_;
};

TEST(Published, EveryThreadSeesEachPublicationAtOnce) {
  EngineSettings& engine = Engine();
  using Change = std::function<void()>;
  struct Case {
    const char* name;
    Change publish;
    std::string ua;  // what the snapshot says afterwards
  };
  const Case cases[] = {
      {"a single setter", [&] { engine.SetUA("first"); }, "first"},
      {"a change applied", [&] { engine.Apply([](Snapshot& s) { s.GlobalUA = "second"; }); }, "second"},
      {"a whole snapshot",
       [&] {
         Snapshot s = *engine.Load();
         s.GlobalUA = "third";
         engine.Publish(s);
       },
       "third"},
  };
  Reader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before_here = Published()->GlobalUA, before_there;
    // Makes the reader's thread take its copy before the publication, so the later read tests a
    // refresh and not a first load.
    reader.Run([&] { before_there = Published()->GlobalUA; });
    EXPECT_EQ(before_here, before_there);
    const SnapshotPtr held = Published();
    c.publish();
    std::string after_there, current_there;
    reader.Run([&] {
      after_there = Published()->GlobalUA;
      current_there = Current()->GlobalUA;
    });
    EXPECT_EQ(Published()->GlobalUA, c.ua);
    EXPECT_EQ(Current()->GlobalUA, c.ua);
    EXPECT_EQ(after_there, c.ua);
    EXPECT_EQ(current_there, c.ua);
    EXPECT_EQ(Published().get(), engine.Load().get()) << "the published box itself, not a copy";
    EXPECT_EQ(held->GlobalUA, before_here) << "a snapshot taken before stays as it was";
  }
}

TEST(Published, AThreadScopeChangesCurrentButNotPublished) {
  Engine().SetUA("published");
  {
    Snapshot scoped = *Engine().Load();
    scoped.GlobalUA = "scoped";
    ThreadScope scope(scoped);
    EXPECT_EQ(Current()->GlobalUA, "scoped");
    EXPECT_EQ(Published()->GlobalUA, "published");
    std::string other;
    // The new thread has its own empty scope slot; the join completes the write to `other` before
    // it is read.
    std::thread([&] { other = Current()->GlobalUA; }).join();
    EXPECT_EQ(other, "published");
  }
  EXPECT_EQ(Current()->GlobalUA, "published");
}

}  // namespace
}  // namespace harlix::component::settings
