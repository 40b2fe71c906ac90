// The host in this process with the real App module, and the Norvane program.
#include "host/host.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/plugins/window_ext_plugin.h"
#include "host/launch_at_startup_channel.h"
#include "host/xdg_autostart.h"

namespace norvane {
namespace {

// A host whose login item lives in a temporary XDG_CONFIG_HOME, with the UI's
// side of "window_ext" recording what it is told.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configHome_.isValid());
    savedConfigHome_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", configHome_.path().toUtf8());
    host_ = std::make_unique<Host>(*qGuiApp, Host::platformLoginItem());
    host_->channels().setHandler(WindowExtPlugin::kChannel, [this](const QString& method, const QVariant&) {
      uiReceived_ << method;
      return MethodResult::success();
    });
  }

  void TearDown() override {
    host_.reset();
    qputenv("XDG_CONFIG_HOME", savedConfigHome_);
  }

  // Runs the application's own loop until something calls exit().
  int runApplication(std::function<void()> whileRunning) {
    QTimer::singleShot(0, qGuiApp, std::move(whileRunning));
    QTimer::singleShot(5000, qGuiApp, [] { QCoreApplication::exit(99); });
    return QCoreApplication::exec();
  }

  QString entryPath() const { return configHome_.path() + "/autostart/norvane.desktop"; }

  QTemporaryDir configHome_;
  QByteArray savedConfigHome_;
  std::unique_ptr<Host> host_;
  QStringList uiReceived_;
};

TEST_F(HostTest, WindowStartsHiddenWithTheAppModuleLoaded) {
  ASSERT_TRUE(host_->isReady());
  MainWindow& window = host_->window();
  EXPECT_FALSE(window.isVisible());
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.isVisible());
  ASSERT_NE(window.rootObject(), nullptr);
  EXPECT_EQ(window.rootObject()->size(), QSizeF(MainWindow::kDefaultSize));
  host_->start();  // the UI decides to show it
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
}

// The loop does not run again once the window goes: what the UI hands to
// deleteLater on its way out is deleted with the window, not left behind.
TEST_F(HostTest, WhatTheUiLetsGoOfOnItsWayOutIsDeletedWithTheWindow) {
  ASSERT_TRUE(host_->isReady());
  QQuickItem* root = host_->window().rootObject();
  ASSERT_NE(root, nullptr);
  QPointer<QObject> released = new QObject;
  QObject::connect(root, &QObject::destroyed, released, &QObject::deleteLater);
  host_.reset();
  EXPECT_TRUE(released.isNull());
}

TEST_F(HostTest, QuitRequestIsCancelledAndReachesTheUi) {
  // quit() is the platform's quit request as Qt delivers it; only exit()
  // (the UI's exit sequence) ends the loop.
  const int code = runApplication([] {
    QGuiApplication::quit();
    QTimer::singleShot(100, qGuiApp, [] {
      QGuiApplication::quit();
      QTimer::singleShot(100, qGuiApp, [] { QCoreApplication::exit(7); });
    });
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(uiReceived_, (QStringList{"shouldTerminate", "shouldTerminate"}));
}

TEST_F(HostTest, QuitRequestWithoutThePlugInIsStillCancelled) {
  WindowExtPlugin::unregister();
  const int code = runApplication([] {
    QGuiApplication::quit();
    QTimer::singleShot(100, qGuiApp, [] { QCoreApplication::exit(7); });
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(uiReceived_.isEmpty());
}

TEST_F(HostTest, ClosingTheLastWindowLeavesTheAppRunning) {
  host_->start();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host_->window()));
  const int code = runApplication([this] {
    host_->window().close();
    QTimer::singleShot(200, qGuiApp, [] { QCoreApplication::exit(7); });
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(uiReceived_.isEmpty());
  // The Dock icon's reopen brings the closed window back.
  EXPECT_FALSE(host_->window().isVisible());
  EXPECT_TRUE(host_->delegate().applicationShouldHandleReopen(false));
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&host_->window()));
}

TEST_F(HostTest, ReopenShowsAndActivatesHiddenWindows) {
  MainWindow& window = host_->window();
  EXPECT_TRUE(host_->delegate().applicationShouldHandleReopen(true));
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(host_->delegate().applicationShouldHandleReopen(false));
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
}

TEST_F(HostTest, AutostartEntryFollowsLaunchAtStartupSetEnabled) {
  MethodChannels& channels = host_->channels();
  const auto isEnabled = [&] { return channels.invoke(kLaunchAtStartupChannel, "launchAtStartupIsEnabled").value; };
  const auto setEnabled = [&](bool value) {
    return channels.invoke(kLaunchAtStartupChannel, "launchAtStartupSetEnabled",
                           QVariantMap{{"setEnabledValue", value}});
  };
  EXPECT_EQ(isEnabled(), QVariant(false));
  EXPECT_TRUE(setEnabled(false).isSuccess());
  EXPECT_FALSE(QFileInfo::exists(entryPath()));
  EXPECT_TRUE(setEnabled(true).isSuccess());
  EXPECT_TRUE(QFileInfo::exists(entryPath()));
  EXPECT_EQ(isEnabled(), QVariant(true));
  EXPECT_TRUE(setEnabled(false).isSuccess());
  EXPECT_FALSE(QFileInfo::exists(entryPath()));
  EXPECT_EQ(isEnabled(), QVariant(false));
  EXPECT_EQ(channels.invoke(kLaunchAtStartupChannel, "other").kind, MethodResult::Kind::NotImplemented);
}

TEST(NorvaneProgram, StartsAndKeepsRunning) {
  QTemporaryDir home;
  QProcess norvane;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  norvane.setProcessEnvironment(env);
  norvane.start(NORVANE_BIN, {});
  ASSERT_TRUE(norvane.waitForStarted(5000));
  EXPECT_FALSE(norvane.waitForFinished(1500)) << norvane.readAllStandardError().toStdString();
  EXPECT_EQ(norvane.state(), QProcess::Running);
  norvane.kill();
  norvane.waitForFinished(5000);
}

}  // namespace
}  // namespace norvane
