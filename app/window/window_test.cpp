#include "app/window/window.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QVariantMap>

#include "app/applog/diagnostic_log.h"
#include "app/common/manual_timer_source.h"
#include "app/common/throttler.h"
#include "app/plugins/method_channels.h"
#include "app/window/auto_launch.h"
#include "app/window/render.h"
#include "app/window/single_instance_lock.h"
#include "app/window/window_ext_manager.h"

namespace norvane {
namespace {

TEST(SingleInstanceLockTest, SecondHolderIsRefusedUntilTheFirstIsGone) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("Vantrel.lock"));
  {
    // The inner scope ends both objects, which releases the lock but leaves the path in place for
    // the third attempt.
    SingleInstanceLock first(path);
    EXPECT_TRUE(first.acquire());
    SingleInstanceLock second(path);
    EXPECT_FALSE(second.acquire());
  }
  SingleInstanceLock third(path);
  EXPECT_TRUE(third.acquire());  // a file left behind locks normally
}

// The lock must also hold across processes, so a Python child takes an flock on the same path and
// acquire() has to respect it.
TEST(SingleInstanceLockTest, LockHeldByAnotherProcess) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("Vantrel.lock"));
  QProcess holder;
  // One process that takes the lock, says so, and keeps it.
  holder.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"),
                                                    QStringLiteral("import fcntl, sys, time\n"
                                                                   "f = open(sys.argv[1], 'w')\n"
                                                                   "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                                                   "print('locked', flush=True)\n"
                                                                   "time.sleep(30)\n"),
                                                    path});
  if (!holder.waitForStarted(3000)) GTEST_SKIP() << "python3 is needed";
  ASSERT_TRUE(holder.waitForReadyRead(5000));
  // The child prints only after flock returns, so reading this line proves the lock is held before
  // the probe tries it.
  ASSERT_EQ(holder.readLine().trimmed(), "locked");
  SingleInstanceLock probe(path);
  EXPECT_FALSE(probe.acquire());
  holder.kill();
  // The system drops the flock when the killed process is gone; without this wait the next
  // acquire() could still meet it.
  holder.waitForFinished(3000);
  SingleInstanceLock after(path);
  EXPECT_TRUE(after.acquire());
}

class CountingListener : public WindowListener, public WindowExtListener {
 public:
  void onWindowClose() override { ++closes; }
  void onShouldTerminate() override { ++terminates; }
  int closes = 0;
  int terminates = 0;
};

TEST(WindowTest, InitEndsTheCopyThatCannotLockBeforeAnyWindowShows) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("Vantrel.lock"));
  SingleInstanceLock first(path);
  ASSERT_TRUE(first.acquire());
  ManualTimerSource timers;
  Throttler throttler(timers);
  Render render(throttler);
  SingleInstanceLock lock(path);
  Window window(lock, render);
  std::optional<int> exitCode;
  // Replacing the exit call keeps the test process alive and lets init() return, so the window's
  // state can be checked afterwards.
  window.setExitProcess([&](int code) { exitCode = code; });
  QQuickWindow quick;
  // Deliberately not the 945 × 690 that a completed init() gives with default props, so a resize
  // before the lock check would show.
  quick.resize(300, 200);
  window.setWindow(&quick);
  window.init(14, WindowProps{});
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(quick.size(), QSize(300, 200));  // left untouched
  EXPECT_FALSE(quick.isVisible());
}

TEST(WindowTest, CloseButtonOnlyReportsAndWindowKeepsMinimumSize) {
  ManualTimerSource timers;
  Throttler throttler(timers);
  Render render(throttler);
  QTemporaryDir dir;
  SingleInstanceLock lock(dir.filePath(QStringLiteral("Vantrel.lock")));
  Window window(lock, render);
  QQuickWindow quick;
  window.setWindow(&quick);
  window.init(14, WindowProps{});
  EXPECT_EQ(quick.size(), QSize(945, 690));
  EXPECT_EQ(quick.minimumSize(), QSize(945, 690));
  EXPECT_FALSE(quick.flags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(quick.isVisible());
  CountingListener listener;
  window.addListener(&listener);
  window.show();
  ASSERT_TRUE(quick.isVisible());
  // A close request from the window system reaches the listener once and is refused, so the window
  // stays visible. Window::close() below takes the other path and runs the closeApp callback.
  quick.close();
  EXPECT_EQ(listener.closes, 1);
  EXPECT_TRUE(quick.isVisible());
  window.removeListener(&listener);
  bool closed = false;
  window.setCloseApp([&] { closed = true; });
  window.close();
  EXPECT_TRUE(closed);
}

TEST(RenderTest, QuickHideAndShowNeverPauses) {
  std::vector<std::string> printed;
  CommonPrint::instance().setSink([&](const Log& log) { printed.push_back(log.payload); });
  ManualTimerSource timers;
  Throttler throttler(timers);
  Render render(throttler);
  // This pause is still pending at 4000 ms when resume() cancels it. Had it survived, it would
  // have fired within the 6000 ms that pass in total, since the later pause takes effect by 5000
  // ms.
  render.pause();
  timers.advance(std::chrono::milliseconds(4000));
  render.resume();
  timers.advance(std::chrono::milliseconds(2000));
  EXPECT_FALSE(render.paused());
  render.pause();
  render.pause();  // a pending pause is not moved
  timers.advance(std::chrono::milliseconds(5000));
  EXPECT_TRUE(render.paused());
  render.resume();
  EXPECT_FALSE(render.paused());
  // One pair only: the cancelled pause printed nothing, and neither did the resume that cancelled
  // it.
  EXPECT_EQ(printed, (std::vector<std::string>{"[APP] pause", "[APP] resume"}));
  // The print instance is shared by the whole process and the sink refers to the local vector, so
  // it must be cleared before the test returns.
  CommonPrint::instance().setSink({});
}

TEST(WindowExtManagerTest, ShouldTerminateReachesEveryListener) {
  MethodChannels channels;
  WindowExtManager manager;
  manager.attach(channels);
  CountingListener a;
  CountingListener b;
  manager.addListener(&a);
  manager.addListener(&b);
  EXPECT_TRUE(channels.invoke(QStringLiteral("window_ext"), QStringLiteral("shouldTerminate")).isSuccess());
  // A different method on the same channel is accepted too, but must not raise the terminate
  // counts checked next.
  EXPECT_TRUE(channels.invoke(QStringLiteral("window_ext"), QStringLiteral("taskbarCreated")).isSuccess());
  EXPECT_EQ(a.terminates, 1);
  EXPECT_EQ(b.terminates, 1);
  manager.detach();
  EXPECT_FALSE(channels.hasHandler(QStringLiteral("window_ext")));
}

TEST(AutoLaunchTest, WritesOnlyWhenTheStateDiffers) {
  MethodChannels channels;
  bool enabled = false;
  int reads = 0;
  std::vector<bool> writes;
  bool answerNothing = false;
  channels.setHandler(AutoLaunch::kChannel, [&](const QString& method, const QVariant& args) {
    if (method == QStringLiteral("launchAtStartupIsEnabled")) {
      ++reads;
      return answerNothing ? MethodResult::success() : MethodResult::success(enabled);
    }
    // Any method other than the status read lands here and counts as a write, so an unexpected
    // call would show up in the list.
    enabled = args.toMap().value(QStringLiteral("setEnabledValue")).toBool();
    writes.push_back(enabled);
    return MethodResult::success();
  });
  AutoLaunch autoLaunch(channels);
  EXPECT_TRUE(autoLaunch.updateStatus(false).has_value());
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(autoLaunch.updateStatus(true).has_value());
  EXPECT_EQ(reads, 3);  // the read of updateStatus, then enable's own read
  EXPECT_EQ(writes, (std::vector<bool>{true}));
  // The state is already true, so enable() reports success without a second write.
  EXPECT_EQ(autoLaunch.enable(), true);
  EXPECT_EQ(writes.size(), 1u);
  // A successful reply without a value leaves the state unknown. updateStatus(false) then returns
  // nothing and writes nothing, although the stored state is true and would differ.
  answerNothing = true;
  EXPECT_FALSE(autoLaunch.updateStatus(false).has_value());
  EXPECT_EQ(writes.size(), 1u);
}

}  // namespace
}  // namespace norvane
