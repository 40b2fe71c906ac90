// The screens of the real program. In this process, as the program starts
// (offscreen, software drawn): Escape closes what is open (a menu, the
// search, a sheet) and only leaves the app from a page with nothing open;
// an idle window draws no frames. As the user starts it (the Norvane program
// on a virtual X display with a fresh home): the stored theme, and the
// desktop's colour preference for the "system" theme, are what the first
// window shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "app/common/qt_leak_check.h"
#include "app/controller/app_controller.h"
#include "app/enum/enum_words.h"
#include "app/models/config.h"
#include "app/models/preferences.h"
#include "app/platform/xvfb_fixture.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/container.h"
#include "app/providers/selectors.h"
#include "app/testing/loopback_peers.h"
#include "host/host.h"
#include "tests/host/program_test_main.h"

namespace norvane {
namespace {

using testing::waitUntil;

// Everything the program keeps goes below `home`; answers the environment
// that says so.
QProcessEnvironment freshHome(const QString& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, sub] : {std::pair{"HOME", ""},
                                  {"XDG_DATA_HOME", "/data"},
                                  {"XDG_CONFIG_HOME", "/config"},
                                  {"XDG_CACHE_HOME", "/cache"},
                                  {"XDG_RUNTIME_DIR", "/runtime"}}) {
    const QString path = home + QLatin1String(sub);
    QDir().mkpath(path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QString::fromLatin1(name), path);
  }
  // The desktop settings in a file of the home, not the session's service.
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
  return env;
}

// The settings a user chose before this start: a local profile of one
// group (its own DNS section, so the engine needs no geodata), the proxies
// page on, nothing that touches the machine's own proxy or DNS settings, the
// window kept on close.
bool storeSettings(const QProcessEnvironment& env, const std::function<void(Config&)>& change) {
  const QString dataDir = env.value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/Norvane");
  QDir().mkpath(dataDir + QStringLiteral("/profiles"));
  Profile profile;
  profile.id = "1700000000000";
  profile.label = "Local";
  QFile file(dataDir + QStringLiteral("/profiles/1700000000000.yaml"));
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(
      "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n"
      "proxies:\n  - {name: A, type: http, server: 127.0.0.1, port: 9}\n"
      "proxy-groups:\n  - {name: Sel, type: select, proxies: [A, DIRECT]}\n"
      "rules:\n  - MATCH,Sel\n");
  file.close();
  Preferences preferences(dataDir + QStringLiteral("/shared_preferences.json"));
  Config config;
  config.profiles = {profile};
  config.currentProfileId = profile.id;
  config.appSetting.disclaimerAccepted = true;
  config.appSetting.openProxies = true;
  config.appSetting.minimizeOnExit = true;
  config.networkProps.systemProxy = false;
  config.networkProps.autoSetSystemDns = false;
  config.patchTravineConfig.mixedPort = testing::freePort();
  change(config);
  return preferences.saveConfig(config) && preferences.flush();
}

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/NorvaneCore")))
      GTEST_SKIP() << "NorvaneCore is not built beside this test";
    ASSERT_TRUE(home_.isValid());
    const QProcessEnvironment env = freshHome(home_.path());
    for (const QString& name : env.keys()) qputenv(name.toUtf8(), env.value(name).toUtf8());
    ASSERT_TRUE(storeSettings(env, [](Config&) {}));
    host_ = std::make_unique<Host>(*qGuiApp, Host::platformLoginItem());
    ASSERT_TRUE(host_->isReady());
    host_->start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window(), 10000)) << "the window is shown";
    ASSERT_TRUE(waitUntil([] { return appContainer().read(coreStatusProvider()) == CoreStatus::connected; }, 20000))
        << "the start-up has linked the core";
    ASSERT_TRUE(waitUntil([] { return !appContainer().read(groupsProvider()).empty(); }, 20000))
        << "the profile's groups are shown";
  }

  // The program ends through the controller's exit, which ends the loop.
  void TearDown() override {
    if (!host_) return;
    QTimer::singleShot(0, qGuiApp, [] { AppController::instance()->handleExit(); });
    QTimer::singleShot(8000, qGuiApp, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the exit sequence finished";
  }

  QQuickWindow* window() const { return &host_->window(); }

  // The first visible item named `name` (popups and sheets included).
  QQuickItem* item(const QString& name) const { return find(window()->contentItem(), name); }
  static QQuickItem* find(QQuickItem* parent, const QString& name) {
    for (QQuickItem* child : parent->childItems()) {
      if (!child->isVisible()) continue;
      if (child->objectName() == name) return child;
      if (QQuickItem* found = find(child, name)) return found;
    }
    return nullptr;
  }
  static QStringList shownNames(QQuickItem* parent) {
    QStringList names;
    for (QQuickItem* child : parent->childItems()) {
      if (!child->isVisible()) continue;
      if (!child->objectName().isEmpty()) names << child->objectName();
      names << shownNames(child);
    }
    return names;
  }
  // A person's click in the middle of the named item, once it is shown and settled.
  void click(const QString& name) const {
    QQuickItem* target = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (target = item(name)) != nullptr; }, 10000))
        << "no " << name.toStdString() << "; shown: " << shownNames(window()->contentItem()).join(' ').toStdString();
    QTest::qWait(400);
    // The page may have been rebuilt while the click waited.
    target = item(name);
    ASSERT_TRUE(target) << name.toStdString() << " went away";
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, {}, centre.toPoint());
  }
  bool shown(const QString& name) const { return item(name) != nullptr; }
  void escape() const {
    QTest::keyClick(window(), Qt::Key_Escape);
    QTest::qWait(400);
  }

  QTemporaryDir home_;
  std::unique_ptr<Host> host_;
};

// What is open takes the Escape: it closes and the app stays. With nothing
// open Escape does nothing on a desktop window: it neither hides the
// window (minimise on exit being on) nor quits.
TEST_F(ScreensTest, EscapeClosesWhatIsOpenAndNeverLeavesTheWindow) {
  struct Step {
    const char* page;
    std::vector<const char*> opening;  // the clicks that open it
    const char* open;                  // what is then shown
  } steps[] = {
      {"railEntry_proxies", {"menuButton"}, "menuEntries"},
      {"railEntry_proxies", {"searchButton"}, "queryField"},
      {"railEntry_proxies", {"menuButton", "entryLabel"}, "proxiesSetting"},
      {"railEntry_dashboard", {"menuAction"}, "dashboardEndDrawer"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.open);
    click(QString::fromLatin1(step.page));
    for (const char* name : step.opening) click(QString::fromLatin1(name));
    ASSERT_TRUE(waitUntil([&] { return shown(QString::fromLatin1(step.open)); }, 5000));
    escape();
    EXPECT_TRUE(waitUntil([&] { return !shown(QString::fromLatin1(step.open)); }, 3000)) << "Escape closes it";
    EXPECT_TRUE(window()->isVisible()) << "the app stays";
    ASSERT_TRUE(window()->isVisible());
  }
  // With nothing open, Escape on a main page neither hides the window nor
  // quits the app.
  escape();
  EXPECT_FALSE(waitUntil([&] { return !window()->isVisible(); }, 1500)) << "Escape on the page leaves the window shown";
}

// Once started and left alone, the window draws nothing: no animation or
// indicator keeps a frame clock running.
TEST_F(ScreensTest, AnIdleWindowDrawsNoFrames) {
  QTest::qWait(2500);  // the start-up's own changes settle
  int frames = 0;
  QObject::connect(window(), &QQuickWindow::afterRendering, window(), [&] { ++frames; });
  QTest::qWait(2000);
  EXPECT_EQ(frames, 0);
  // A change is drawn: the count does see frames.
  window()->update();
  EXPECT_TRUE(waitUntil([&] { return frames > 0; }, 2000));
}

// The Norvane program on its own virtual display: a pixel of the window's
// page background, read through this program started on that display.
class LaunchedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "gsettings"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " is needed";
    }
    xvfb_ = std::make_unique<Xvfb>(QStringLiteral("1000x720x24"));
    ASSERT_FALSE(xvfb_->display().isEmpty()) << "Xvfb did not start";
  }
  void TearDown() override { xvfb_.reset(); }
  QString displayName() const { return xvfb_->display(); }

  // Runs `program` on the display with `env`; answers its standard output.
  QString run(const QString& program, const QStringList& arguments, QProcessEnvironment env) const {
    env.insert(QStringLiteral("DISPLAY"), displayName());
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(15000)) {
      process.kill();
      process.waitForFinished(1000);
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
  }

  std::unique_ptr<Xvfb> xvfb_;
};

TEST_F(LaunchedProgramTest, TheFirstWindowShowsTheStoredThemeAndTheDesktopsPreference) {
  const struct {
    ThemeMode mode;
    bool pureBlack;
    const char* desktop;  // the desktop's colour preference
    QRgb background;
  } cases[] = {
      {ThemeMode::dark, true, "default", 0x000000},
      {ThemeMode::light, false, "prefer-dark", 0xF7F8FA},
      {ThemeMode::system, false, "prefer-dark", 0x101216},
      {ThemeMode::system, false, "default", 0xF7F8FA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(enumName(c.mode)) + " " + c.desktop);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = freshHome(home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("QT_QUICK_BACKEND"));
    ASSERT_TRUE(storeSettings(env, [&](Config& config) {
      config.themeProps.themeMode = c.mode;
      config.themeProps.pureBlack = c.pureBlack;
    }));
    run(QStringLiteral("gsettings"),
        {QStringLiteral("set"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"),
         QString::fromLatin1(c.desktop)},
        env);
    ASSERT_EQ(
        run(QStringLiteral("gsettings"),
            {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme")},
            env),
        QStringLiteral("'%1'").arg(QLatin1String(c.desktop)));

    QProcess norvane;
    QProcessEnvironment programEnv = env;
    programEnv.insert(QStringLiteral("DISPLAY"), displayName());
#if defined(__SANITIZE_ADDRESS__)
    // Drawn through OpenGL, Mesa's software rasteriser registers the unwind
    // tables of the code it compiles; libgcc allocates while holding its
    // table lock, and the full unwinder the Qt programs record allocations
    // with takes that lock again: the render thread hangs before the first
    // frame. The program is killed, never checked for leaks, so its
    // allocations are recorded with the fast unwinder here.
    programEnv.insert(QStringLiteral("ASAN_OPTIONS"),
                      programEnv.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":fast_unwind_on_malloc=1"));
#endif
    norvane.setProcessEnvironment(programEnv);
    norvane.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    norvane.start(QStringLiteral(NORVANE_BIN), {});
    ASSERT_TRUE(norvane.waitForStarted(5000));
    QString windowId;
    ASSERT_TRUE(waitUntil(
        [&] {
          windowId = run(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                          QStringLiteral("^Norvane$")},
                         env)
                         .section(QLatin1Char('\n'), 0, 0);
          return !windowId.isEmpty();
        },
        45000))  // a start on a loaded machine (parallel tests) can take this long
        << "the window is shown";
    // Mapped is not yet drawn: an unpainted window reads as one colour. Its
    // first frame carries the rail and the labels, then the background.
    const QString expected = QString::number(c.background, 16).rightJustified(6, QLatin1Char('0'));
    QString pixel;
    const auto look = [&] {
      const QStringList seen =
          run(QCoreApplication::applicationFilePath(), {QStringLiteral("--pixel"), windowId}, env).split(' ');
      pixel = seen.first();
      return seen.size() == 2 && seen.last() == QStringLiteral("drawn");
    };
    ASSERT_TRUE(waitUntil(look, 45000)) << "the window is drawn";
    waitUntil([&] { return look() && pixel == expected; }, 2500);  // what fades in has settled
    EXPECT_EQ(pixel, expected);

    norvane.kill();
    norvane.waitForFinished(5000);
  }
}

// Started with `--pixel <window>` on an X display: prints the colour near
// the window's lower right corner (the page background), as rrggbb, then
// "drawn" when the window shows more than one colour, else "blank".
int printPixel(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QImage shot = QGuiApplication::primaryScreen()
                          ->grabWindow(QString::fromLatin1(argv[2]).toULongLong())
                          .toImage()
                          .convertToFormat(QImage::Format_RGB32);
  if (shot.isNull()) return 1;
  const QRgb corner = shot.pixel(shot.width() - 4, shot.height() - 4);
  bool drawn = false;
  for (int y = 0; y < shot.height() && !drawn; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    drawn = std::any_of(line, line + shot.width(), [&](QRgb at) { return at != corner; });
  }
  printf("%06x %s\n", corner & 0xFFFFFF, drawn ? "drawn" : "blank");
  return 0;
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  if (argc == 3 && QByteArray(argv[1]) == "--pixel") return norvane::printPixel(argc, argv);
  return norvane::testing::runProgramTests(argc, argv);
}
