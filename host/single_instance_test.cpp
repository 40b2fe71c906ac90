// The Norvane program twice at once, and its end on the platform's
// termination request.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "app/models/config.h"
#include "app/models/preferences.h"

namespace norvane {
namespace {

QStringList filesUnder(const QString& dir, const QString& pattern) {
  QStringList out;
  // QDir::System is what makes sockets show up in the listing; without it the *.sock searches
  // would find nothing.
  QDirIterator it(dir, {pattern}, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) out << it.next();
  return out;
}

bool waitFor(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < limitMs) QThread::msleep(50);
  // Asked once more after the loop, so a condition met during the last sleep counts. It has to
  // stay true once met, as it is evaluated again after success too.
  return done();
}

// Both copies share one temporary home and runtime folder, so the second can meet the first while
// the user's own settings stay out of it.
TEST(NorvaneInstances, SecondCopyBringsTheHiddenWindowForwardAndExitsAndTerminationRunsTheExitSequence) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString runtime = home.filePath(QStringLiteral("runtime"));
  ASSERT_TRUE(QDir().mkpath(runtime));
  // The XDG rules want a runtime directory open to its owner alone (mode 0700).
  QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home.path());
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  {
    // The first copy starts with its window hidden; no internet address check.
    Preferences preferences(home.filePath(QStringLiteral("data/Norvane/shared_preferences.json")));
    Config config;
    config.appSetting.silentLaunch = true;
    std::erase(config.appSetting.dashboardWidgets, DashboardWidget::networkDetection);
    ASSERT_TRUE(preferences.saveConfig(config));
    ASSERT_TRUE(preferences.flush());
  }

  QProcess first;
  first.setProcessEnvironment(env);
  first.start(QStringLiteral(NORVANE_BIN), {});
  ASSERT_TRUE(first.waitForStarted(5000));
  // The second copy starts only after the lock file and the socket have both appeared; sooner, it
  // could run before the first copy is listening.
  ASSERT_TRUE(waitFor([&] { return !filesUnder(home.path(), QStringLiteral("Vantrel.lock")).isEmpty(); }, 10000))
      << first.readAllStandardError().toStdString();
  ASSERT_TRUE(waitFor([&] { return !filesUnder(runtime, QStringLiteral("VantrelSocket_*.sock")).isEmpty(); }, 5000));

  QProcess second;
  second.setProcessEnvironment(env);
  QElapsedTimer clock;
  clock.start();
  second.start(QStringLiteral(NORVANE_BIN), {});
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);
  QByteArray firstLog;
  EXPECT_TRUE(waitFor(
      [&] {
        // No event loop runs in this test, so this wait lets QProcess collect output. Each read
        // empties its buffer, hence the appending to firstLog.
        first.waitForReadyRead(50);
        firstLog += first.readAllStandardError();
        return firstLog.contains("Another launch: window shown");
      },
      5000))
      << "the running copy's window came forward";

  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  ASSERT_TRUE(first.waitForFinished(10000));
  // A process killed by an unhandled SIGTERM would report CrashExit, so a normal exit shows the
  // signal was taken up.
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
  // A Unix socket's file stays behind when its process merely ends, so its absence shows that it
  // was removed on the way out.
  EXPECT_TRUE(filesUnder(runtime, QStringLiteral("VantrelSocket_*.sock")).isEmpty());
  firstLog += first.readAllStandardError();
  EXPECT_TRUE(firstLog.contains("[APP] exit"));
}

}  // namespace
}  // namespace norvane
