/*
 * Checks the tray at three levels. The menu tests build the plain entry list for a given state,
 * compare it as text and run single actions against a host that records its calls. The Tray and
 * TrayManager tests look at title, tooltip and the number of rebuilds. The last test starts a
 * private X server, a tray host and the probe program, then counts light and dark pixels in the
 * probe's picture of the screen.
 */
#include "app/platform/tray.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/l10n/app_localizations.h"
#include "app/platform/xvfb_fixture.h"

namespace norvane {
namespace {

// Records each operation as text in the order of the calls, so a test can compare a whole sequence
// at once. The two coroutines never suspend, so their entries are in the list as soon as the menu
// action returns.
class FakeTrayHost : public TrayHost {
 public:
  void showWindow() override { calls.append("show"); }
  void updateStart() override { calls.append("updateStart"); }
  void updateSpeedStatistics() override { calls.append("updateSpeedStatistics"); }
  void changeMode(Mode mode) override { calls.append(QStringLiteral("changeMode %1").arg(static_cast<int>(mode))); }
  // Makes Tokyo the checked node of the group Auto, the only group that the tests use.
  std::string selectedProxyName(const std::string& group) override { return group == "Auto" ? "Tokyo" : "DIRECT"; }
  void updateCurrentSelectedMap(const std::string& group, const std::string& proxy) override {
    calls.append(QString::fromStdString("select " + group + " " + proxy));
  }
  QCoro::Task<> changeProxy(std::string group, std::string proxy) override {
    calls.append(QString::fromStdString("changeProxy " + group + " " + proxy));
    co_return;
  }
  void updateTun() override { calls.append("updateTun"); }
  void updateSystemProxy() override { calls.append("updateSystemProxy"); }
  void updateAutoLaunch() override { calls.append("updateAutoLaunch"); }
  QCoro::Task<> handleExit() override {
    calls.append("handleExit");
    co_return;
  }
  QStringList calls;
};

QString t(const char* key) { return AppLocalizations::current()->messageByKey(key); }

// "kind:label[:checked]" per entry, submenus as "submenu:name{...}".
QStringList shape(const std::vector<TrayMenuItem>& menu) {
  // Identifiers and the disabled flag are left out, so tests that care about them look at the
  // entries themselves.
  QStringList out;
  for (const auto& item : menu) {
    auto line = item.kind + ":" + item.label + (item.checked ? ":x" : "");
    if (!item.submenu.empty()) line += "{" + shape(item.submenu).join(",") + "}";
    out.append(line);
  }
  return out;
}

// The base state that the tests vary: signed in, running, TUN on, global mode and one group with
// two nodes. Switches not set here keep their defaults, and the expected menus show them
// unchecked.
TrayState runningState() {
  TrayState state;
  state.mode = Mode::global;
  state.port = 7890;
  state.isStart = true;
  state.tunEnable = true;
  state.isLoggedIn = true;
  state.groups = {
      Group{GroupType::Selector, {Proxy{"Tokyo", "Vmess", {}}, Proxy{"Paris", "Trojan", {}}}, {}, {}, {}, "", "Auto"}};
  return state;
}

TEST(TrayMenuTest, AnActiveUserWhileRunningSeesEverything) {
  FakeTrayHost host;
  int id = 1;
  auto menu = buildTrayMenu(runningState(), true, host, id);
  EXPECT_EQ(shape(menu),
            (QStringList{"normal:" + t("show"), "checkbox:" + t("stop"), "checkbox:" + t("speedStatistics"),
                         "separator:", "checkbox:" + t("rule"), "checkbox:" + t("global") + ":x",
                         "checkbox:" + t("direct"), "separator:", "submenu:Auto{checkbox:Tokyo:x,checkbox:Paris}",
                         "separator:", "checkbox:" + t("tun") + ":x", "checkbox:" + t("systemProxy"),
                         "separator:", "checkbox:" + t("autoLaunch"), "normal:" + t("copyEnvVar"),
                         "separator:", "normal:" + t("exit")}));
  // Identifiers are fresh for every entry, and continue on the next build.
  EXPECT_EQ(menu.front().id, 1);
  // The menu has 17 entries and the submenu 2 more, so the identifiers run from 1 to 19 and the
  // counter ends at 20.
  EXPECT_GT(id, 18);
  auto again = buildTrayMenu(runningState(), true, host, id);
  // The exit entry is built last and so has the highest identifier of the first menu.
  EXPECT_GT(again.front().id, menu.back().id);
  for (const auto& item : menu) {
    if (item.kind == "separator") {
      EXPECT_TRUE(item.disabled);
    }
  }

  // Entry 8 is the group Auto and its second node is Paris; entry 4 is the rule mode and entry 1
  // the run switch. Choosing a node makes two calls, the record of the choice before the change
  // itself.
  menu[8].submenu[1].action();
  menu[4].action();
  menu[1].action();
  EXPECT_EQ(host.calls, (QStringList{"select Auto Paris", "changeProxy Auto Paris", "changeMode 0", "updateStart"}));
}

TEST(TrayMenuTest, SignedOutOrExpiredAndStoppedStates) {
  FakeTrayHost host;
  int id = 1;
  auto state = runningState();
  // Not active: no run switch, modes or groups; the separator of the groups stays.
  EXPECT_EQ(shape(buildTrayMenu(state, false, host, id)),
            (QStringList{"normal:" + t("show"), "checkbox:" + t("speedStatistics"),
                         "separator:", "separator:", "checkbox:" + t("tun") + ":x", "checkbox:" + t("systemProxy"),
                         "separator:", "checkbox:" + t("autoLaunch"), "normal:" + t("copyEnvVar"),
                         "separator:", "normal:" + t("exit")}));
  // Not running, no groups: no TUN and system proxy entries.
  state.isStart = false;
  // Without groups their separator goes too, so a single one stands between the modes and the auto
  // launch entry.
  state.groups.clear();
  state.showTrayTitle = true;
  state.autoLaunch = true;
  EXPECT_EQ(shape(buildTrayMenu(state, true, host, id)),
            (QStringList{"normal:" + t("show"), "checkbox:" + t("start"), "checkbox:" + t("speedStatistics") + ":x",
                         "separator:", "checkbox:" + t("rule"), "checkbox:" + t("global") + ":x",
                         "checkbox:" + t("direct"), "separator:", "checkbox:" + t("autoLaunch") + ":x",
                         "normal:" + t("copyEnvVar"), "separator:", "normal:" + t("exit")}));
}

TEST(TrayMenuTest, CopyEnvironmentLineAndExit) {
  FakeTrayHost host;
  int id = 1;
  auto menu = buildTrayMenu(runningState(), false, host, id);
  // Found by its label, because the position depends on the state.
  auto copy = std::find_if(menu.begin(), menu.end(), [](const auto& item) { return item.label == t("copyEnvVar"); });
  ASSERT_NE(copy, menu.end());
  copy->action();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "export all_proxy=http://127.0.0.1:7890");
  // The exit entry is last in every state.
  menu.back().action();
  EXPECT_EQ(host.calls, QStringList{"handleExit"});
}

TEST(TrayTest, TitleTooltipIconAndLeftClick) {
  FakeTrayHost host;
  Tray tray(host);
  EXPECT_EQ(trayTitleText(false, Traffic{1024, 2048}), "");
  EXPECT_EQ(trayTitleText(true, Traffic{}), QString::fromStdString(Traffic{}.trayTitle()));
  EXPECT_TRUE(trayTitleText(true, Traffic{}).contains('\n'));
  auto state = runningState();
  state.showTrayTitle = true;
  tray.update(true, false, state, Traffic{});
  EXPECT_EQ(tray.title(), QString::fromStdString(Traffic{}.trayTitle()));
  // The tooltip text stays the bare name although a title is set, since the title is joined to it
  // only for the desktop icon.
  EXPECT_EQ(tray.tooltip(), "Norvane");
  EXPECT_FALSE(tray.menu().empty());
  tray.updateTrayTitle(false, Traffic{5, 6});
  EXPECT_EQ(tray.title(), "");
  // The icon is the same for all four combinations of running and TUN.
  for (bool run : {false, true}) {
    for (bool tun : {false, true}) EXPECT_EQ(Tray::getTryIcon(run, tun), "assets/images/icon/status_1.png");
  }
  tray.leftClicked();
  EXPECT_EQ(host.calls, QStringList{"show"});
}

TEST(TrayTest, TheManagerRebuildsOnChangesOnly) {
  FakeTrayHost host;
  Tray tray(host);
  int updates = 0;
  TrayManager manager(tray, [&] { ++updates; });
  auto state = runningState();
  manager.onTrayState(state);  // the first value is the baseline
  manager.onTrayState(state);
  EXPECT_EQ(updates, 0);
  // The locale is part of the compared state, so a change of language alone asks for a rebuild.
  state.locale = "ru";
  manager.onTrayState(state);
  EXPECT_EQ(updates, 1);
  // The first title value is only the baseline, so the title stays empty although showing it is
  // on. The second value differs and reaches the tray directly.
  manager.onTrayTitleState(TrayTitleState{Traffic{}, true});
  EXPECT_EQ(tray.title(), "");
  manager.onTrayTitleState(TrayTitleState{Traffic{2048, 4096}, true});
  EXPECT_EQ(tray.title(), QString::fromStdString(Traffic{2048, 4096}.trayTitle()));
}

// The icon on a real tray: Xvfb with trayer (a stand-alone tray host), the
// probe program showing the icon, and its picture of the screen.
TEST(TrayTest, TheIconAppearsInATrayHostUnderXvfb) {
  for (const char* tool : {"Xvfb", "trayer"}) {
    if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is needed (xvfb, trayer)";
  }
  // Declared before the two processes, so it is destroyed after them and the display outlives its
  // clients.
  Xvfb server;
  ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start";
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", server.display());
  env.insert("QT_QPA_PLATFORM", "xcb");
  // A white tray strip of 120 x 32 in the top left corner.
  QProcess trayer;
  trayer.setProcessEnvironment(env);
  trayer.start("trayer", {"--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120", "--heighttype",
                          "pixel", "--height", "32", "--tint", "0xffffff", "--transparent", "true", "--alpha", "0"});
  ASSERT_TRUE(trayer.waitForStarted());
  QTemporaryDir dir;
  const auto picture = dir.filePath("screen.png");
  QProcess probe;
  // Under the sanitizers: the desktop's D-Bus library keeps a buffer to the
  // end of the probe process, which is not this code's to free.
  env.insert("LSAN_OPTIONS", "suppressions=" + dir.filePath("lsan.supp"));
  {
    // The inner scope closes the file, so its text is on disk before the probe starts.
    QFile suppressions(dir.filePath("lsan.supp"));
    ASSERT_TRUE(suppressions.open(QIODevice::WriteOnly));
    suppressions.write("leak:libdbus-1.so\n");
  }
  // The probe gets the environment with the suppressions added; the tray host was given its copy
  // earlier. Both use the same display.
  probe.setProcessEnvironment(env);
  // Merged, so that the probe's error text appears in the failure messages below.
  probe.setProcessChannelMode(QProcess::MergedChannels);
  probe.start(NORVANE_TRAY_PROBE, {picture});
  // Longer than the probe's own waits, which are up to 10 seconds for a tray and 1.5 seconds
  // before the picture.
  ASSERT_TRUE(probe.waitForFinished(30000));
  const auto output = probe.readAll();
  trayer.terminate();
  trayer.waitForFinished(5000);
  // The probe's exit code names the step that failed: 2 no argument, 3 no tray, 4 icon not
  // visible, 5 picture not saved.
  ASSERT_EQ(probe.exitCode(), 0) << output.toStdString();
  // Signed out and running, without groups: ten entries.
  EXPECT_TRUE(output.contains("menu entries: 10")) << output.toStdString();
  QImage screen(picture);
  ASSERT_FALSE(screen.isNull());
  int white = 0;
  int dark = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 120; ++x) {
      const auto gray = qGray(screen.pixel(x, y));
      // Each comparison adds 0 or 1. Grays from 60 to 200 count as neither, which leaves out the
      // soft edges of the icon.
      white += gray > 200;
      dark += gray < 60;
    }
  }
  // The strip has 120 x 32 = 3840 pixels, so more than 1920 must be light.
  EXPECT_GT(white, 120 * 32 / 2) << "the tray strip is shown";
  EXPECT_GT(dark, 30) << "the icon is drawn in the tray";
}

}  // namespace
}  // namespace norvane
