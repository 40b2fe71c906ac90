// The settings hub and its pages in the real Norvane with the real
// NorvaneCore: every change made through a page's controls, as a user
// makes it, checked where it lands (the saved settings, the engine's
// configuration file, the listeners on the wire); refused values keep the
// old one. Pictures of the pages in light and dark, wide and narrow,
// English and Korean when NORVANE_SCREENSHOT_DIR names a folder.
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cstdio>

#include "app/models/preferences.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/theme/client_theme.h"
#include "app/theme/color_ext.h"
#include "tests/app_e2e/app_fixture.h"
#include "tests/app_e2e/qml_warnings.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::AppFixture;
using testing::curlThrough;
using testing::freePort;
using testing::LoggedPeer;
using testing::Peer;
using testing::readFile;
using testing::Upstream;
using testing::waitUntil;
using testing::writeFile;

class SettingsE2eTest : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"python3"}; }

  // One local profile whose traffic goes straight out, current, on `mixed`;
  // `more` changes the settings further.
  void writeDirectProfile(quint16 mixed, const std::function<void(Config&)>& more = {}) {
    ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"),
                          "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n"));
    writeSettings([&](Config& config) {
      makeProfilePCurrent(config, mixed);
      config.themeProps.themeMode = ThemeMode::light;
      if (more) more(config);
    });
  }
  static TravineConfig engine() { return appContainer().read(patchTravineConfigProvider()); }
  QString configFile() const { return QString::fromUtf8(readFile(dataDir() + QStringLiteral("/config.yaml"))); }

  // The rail's settings button; in the mobile view (no rail) the account
  // page's settings entry.
  void openHub() {
    if (waitForItem(QStringLiteral("settingsButton"), 1000)) {
      clickNamed(QStringLiteral("settingsButton"));
    } else {
      AppStore::instance()->setPageLabel(QStringLiteral("account"));
      clickRow(QStringLiteral("openToolsSettings"));
    }
    ASSERT_TRUE(waitForItem(QStringLiteral("toolsView"))) << shownNames().toStdString();
  }
  void openConfigPage() {
    openHub();
    clickRow(QStringLiteral("configItem"));
    ASSERT_TRUE(waitForItem(QStringLiteral("configView"))) << shownNames().toStdString();
  }
  // The hub's row `row` and the page `view` it opens.
  void openFromHub(const QString& row, const QString& view) {
    openHub();
    clickRow(row);
    ASSERT_TRUE(waitForItem(view)) << shownNames().toStdString();
  }
  // The hub's advanced configuration row, then its row `row` and the page `view` it opens.
  void openAdvancedPage(const QString& row, const QString& view) {
    openHub();
    clickRow(QStringLiteral("advancedConfigItem"));
    ASSERT_TRUE(waitForItem(QStringLiteral("advancedConfigView"))) << shownNames().toStdString();
    clickRow(row);
    ASSERT_TRUE(waitForItem(view)) << shownNames().toStdString();
  }
  // The engine's controller answer to GET `path`: HTTP status and body.
  static std::pair<int, QByteArray> controller(const QString& path, const QString& secret) {
    QProcess curl;
    QStringList args{QStringLiteral("-s"), QStringLiteral("-m"), QStringLiteral("5"), QStringLiteral("-w"),
                     QStringLiteral("\n%{http_code}")};
    if (!secret.isEmpty()) args << QStringLiteral("-H") << QStringLiteral("Authorization: Bearer ") + secret;
    args << QStringLiteral("http://127.0.0.1:9090") + path;
    curl.start(QStringLiteral("curl"), args);
    curl.waitForFinished(8000);
    const QByteArray out = curl.readAllStandardOutput();
    const qsizetype cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), out.left(cut)};
  }
  QString secretInConfig() const {
    const auto match = QRegularExpression(QStringLiteral("(?m)^secret: \"?([0-9a-f]+)")).match(configFile());
    return match.hasMatch() ? match.captured(1) : QString();
  }
  // The row's switch as shown.
  bool switchOn(const QString& row) const {
    const QList<QQuickItem*> rows = items(row);
    if (rows.isEmpty()) return false;
    QList<QQuickItem*> switches;
    collect(rows.first(), QStringLiteral("rowSwitch"), &switches);
    return !switches.isEmpty() && switches.first()->property("checked").toBool();
  }
  // The settings as saved on disk (written 3 s after the last change).
  std::optional<Config> saved() const {
    auto loaded = Preferences(settingsPath()).getConfig();
    return loaded && *loaded ? std::optional<Config>(**loaded) : std::nullopt;
  }
  // In the open list editor: every entry selected and deleted, then `entries` added.
  void replaceEntries(const QStringList& entries) {
    // The editor has arrived once its add button is at rest.
    ASSERT_TRUE(settledBy([&] { return waitForItem(QStringLiteral("addOrSelectAllButton"), 0); }));
    const QList<QQuickItem*> boxes = items(QStringLiteral("itemCheckBox"));
    if (!boxes.isEmpty()) {
      click(boxes.first());
      ASSERT_TRUE(waitForItem(QStringLiteral("deleteButton"))) << "the selection mode";
      // "Select all" clears a selection that already holds every entry.
      if (boxes.size() > 1) clickNamed(QStringLiteral("addOrSelectAllButton"));
      clickNamed(QStringLiteral("deleteButton"));
    }
    for (const QString& entry : entries) {
      clickNamed(QStringLiteral("addOrSelectAllButton"));
      typeInto(QStringLiteral("valueField"), entry);
      clickNamed(QStringLiteral("confirmButton"));
      ASSERT_TRUE(waitUntil([&] { return popupsAtRest() && items(QStringLiteral("valueField")).isEmpty(); }, 5000))
          << "the entry dialog closes";
    }
  }
  // The colour drawn at `scenePoint`, read from a grab of the window.
  QColor pixelAt(QPointF scenePoint) const {
    const QImage shot = window()->grabWindow();
    return shot.pixelColor((scenePoint * window()->devicePixelRatio()).toPoint());
  }
  // The scheme the window should be drawn in for `theme` (in the dark when `dark`).
  static theme::ColorScheme schemeOf(const ThemeProps& theme, bool dark) {
    return theme::clientTheme(static_cast<QRgb>(theme.primaryColor.value_or(theme::kDefaultAccent)), dark,
                              theme.schemeVariant, theme.pureBlack);
  }
  // Presses the item for a second, as a person's long press.
  void longPress(QQuickItem* item) const {
    ASSERT_TRUE(item);
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mousePress(window(), Qt::LeftButton, {}, centre);
    QTest::qWait(1200);  // Fixed wait: a long press is a press held this long
    QTest::mouseRelease(window(), Qt::LeftButton, {}, centre);
  }
  // A click at the fraction `at` (0..1) of the item's width, on its middle line.
  void clickAlong(QQuickItem* item, double at) const {
    ASSERT_TRUE(item);
    QTest::mouseClick(window(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() * at, item->height() / 2)).toPoint());
  }
  // The answer of the DNS server on 127.0.0.1:`port` for `name`'s address, "" for none.
  static QString dig(quint16 port, const QString& name) {
    QProcess dig;
    dig.start(QStringLiteral("dig"), {QStringLiteral("+short"), QStringLiteral("+time=1"), QStringLiteral("+tries=1"),
                                      QStringLiteral("-p"), QString::number(port), QStringLiteral("@127.0.0.1"), name});
    dig.waitForFinished(5000);
    return QString::fromUtf8(dig.readAllStandardOutput()).trimmed();
  }
  // A dnsmasq on 127.0.0.1:`port` answering `address` for probe.test, nothing upstream.
  static bool startDnsmasq(LoggedPeer& peer, quint16 port, const QString& address, const QString& log) {
    peer.start(QStringLiteral("dnsmasq"),
               {QStringLiteral("-k"), QStringLiteral("--conf-file=/dev/null"), QStringLiteral("--pid-file="),
                QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"), QStringLiteral("--bind-interfaces"),
                QStringLiteral("--listen-address=127.0.0.1"), QStringLiteral("--port=%1").arg(port),
                QStringLiteral("--user=") + qEnvironmentVariable("USER", QStringLiteral("root")),
                QStringLiteral("--address=/probe.test/") + address},
               log, port);
    return waitUntil([&] { return dig(port, QStringLiteral("probe.test")) == address; }, 5000);
  }
};

TEST_F(SettingsE2eTest, PortsOpenAndCloseOnTheWire) {
  const quint16 mixed = freePort();
  writeDirectProfile(mixed);
  startApp();
  window()->resize(1000, 700);
  openConfigPage();

  // Refused values keep the old ports, each with its message.
  clickRow(QStringLiteral("portItem"));
  typeInto(QStringLiteral("mixedPortField"), QStringLiteral("80"));
  clickNamed(QStringLiteral("portSubmitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("mixedPortField")), QStringLiteral("Mixed Port must be between 1024 and 49151"));
  typeInto(QStringLiteral("mixedPortField"), QStringLiteral("8o8o"));
  EXPECT_EQ(errorUnder(QStringLiteral("mixedPortField")), QStringLiteral("Mixed Port must be a number"));
  EXPECT_EQ(engine().mixedPort, mixed);

  // Reset asks first, then writes the listeners' defaults (the engine is not running yet).
  clickNamed(QStringLiteral("portResetButton"));
  clickNamed(QStringLiteral("messageCancel"));
  EXPECT_EQ(engine().mixedPort, mixed);
  clickNamed(QStringLiteral("portResetButton"));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([&] { return engine().mixedPort == 7990; }, 3000));
  clickRow(QStringLiteral("portItem"));
  typeInto(QStringLiteral("mixedPortField"), QString::number(mixed));
  clickNamed(QStringLiteral("portSubmitButton"));
  EXPECT_TRUE(waitUntil([&] { return engine().mixedPort == mixed; }, 3000));
  closeAll();

  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
      << allTold().toStdString();
  openConfigPage();

  // A new mixed port reaches the running engine: the new one listens, the old one is closed.
  const quint16 moved = freePort();
  clickRow(QStringLiteral("portItem"));
  typeInto(QStringLiteral("mixedPortField"), QString::number(moved));
  clickNamed(QStringLiteral("portSubmitButton"));
  EXPECT_TRUE(waitUntil([&] { return engine().mixedPort == moved; }, 3000));
  EXPECT_TRUE(waitUntil([&] { return accepts(moved) && !accepts(mixed); }, 10000)) << allTold().toStdString();

  // A SOCKS listener set through "more"; the mixed port may not be repeated.
  const quint16 socks = freePort();
  clickRow(QStringLiteral("portItem"));
  clickNamed(QStringLiteral("portMoreButton"));
  typeInto(QStringLiteral("socksPortField"), QString::number(moved));
  clickNamed(QStringLiteral("portSubmitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("socksPortField")), QStringLiteral("Please enter a different port"));
  typeInto(QStringLiteral("socksPortField"), QString::number(socks));
  clickNamed(QStringLiteral("portSubmitButton"));
  ASSERT_TRUE(waitUntil([&] { return engine().socksPort == socks; }, 3000)) << shownNames().toStdString();
  // The extra listeners take effect with the next set-up: "Append System DNS" sets up again.
  clickRow(QStringLiteral("appendSystemDnsItem"));
  EXPECT_TRUE(waitUntil([&] { return accepts(socks); }, 15000)) << allTold().toStdString();
  EXPECT_TRUE(configFile().contains(QStringLiteral("socks-port: %1").arg(socks))) << configFile().toStdString();

  // Turned off again without a reset.
  clickRow(QStringLiteral("portItem"));
  clickNamed(QStringLiteral("portMoreButton"));
  typeInto(QStringLiteral("socksPortField"), QStringLiteral("0"));
  clickNamed(QStringLiteral("portSubmitButton"));
  ASSERT_TRUE(waitUntil([&] { return engine().socksPort == 0; }, 3000)) << shownNames().toStdString();
  clickRow(QStringLiteral("appendSystemDnsItem"));
  EXPECT_TRUE(waitUntil([&] { return !accepts(socks); }, 15000)) << allTold().toStdString();
  EXPECT_TRUE(accepts(moved));
  closeAll();
}

// The options, text and switch rows: refused texts keep the old value with
// the row's message; the quick-update options reach the running engine at
// once (read back from its controller, which asks for the generated secret).
TEST_F(SettingsE2eTest, RowsWriteTheirValueAndTheEngineFollows) {
  if (accepts(9090)) GTEST_SKIP() << "the controller's port 9090 is taken on this machine";
  const quint16 mixed = freePort();
  writeDirectProfile(mixed);
  startApp();
  window()->resize(1000, 700);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
      << allTold().toStdString();
  openConfigPage();

  // The external controller: open on its port, never without a secret.
  EXPECT_FALSE(switchOn(QStringLiteral("externalControllerItem")));
  clickRow(QStringLiteral("externalControllerItem"));
  EXPECT_TRUE(waitUntil([&] { return switchOn(QStringLiteral("externalControllerItem")); }, 2000));
  ASSERT_TRUE(waitUntil([&] { return accepts(9090); }, 10000)) << allTold().toStdString();
  const QString secret = secretInConfig();
  ASSERT_EQ(secret.size(), 32) << configFile().toStdString();
  EXPECT_EQ(controller(QStringLiteral("/configs"), {}).first, 401);

  // Log level through its options dialog; IPv6 and LAN access through their switches.
  clickRow(QStringLiteral("logLevelItem"));
  pickOption(QStringLiteral("debug"));
  EXPECT_TRUE(waitUntil([&] { return engine().logLevel == LogLevel::debug; }, 3000)) << shownNames().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("rowSubtitle"), QStringLiteral("debug")));
  clickRow(QStringLiteral("allowLanItem"));
  const bool ipv6Before = engine().ipv6;
  clickRow(QStringLiteral("ipv6Item"));
  EXPECT_TRUE(waitUntil([&] { return engine().allowLan && engine().ipv6 != ipv6Before; }, 3000));
  QJsonObject running;
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto [status, body] = controller(QStringLiteral("/configs"), secret);
        running = QJsonDocument::fromJson(body).object();
        return status == 200 && running.value(QStringLiteral("log-level")) == QStringLiteral("debug") &&
               running.value(QStringLiteral("allow-lan")).toBool() &&
               running.value(QStringLiteral("ipv6")).toBool() == !ipv6Before;
      },
      5000))
      << QJsonDocument(running).toJson().toStdString();
  EXPECT_EQ(running.value(QStringLiteral("mixed-port")).toInt(), mixed);

  // Keep-alive interval: letters and a value the engine would refuse (every
  // later set-up failing) refused with their message, nothing stored; a
  // number in the engine's range written.
  clickRow(QStringLiteral("keepAliveIntervalItem"));
  typeInto(QStringLiteral("inputField"), QStringLiteral("ten"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Interval must be a number"));
  EXPECT_EQ(engine().keepAliveInterval, 30);
  typeInto(QStringLiteral("inputField"), QStringLiteral("-5"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Interval must be between 0 and 32767"));
  EXPECT_EQ(engine().keepAliveInterval, 30);
  typeInto(QStringLiteral("inputField"), QStringLiteral("45"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_TRUE(waitUntil([&] { return engine().keepAliveInterval == 45; }, 3000));
  // Its reset button answers 30 without the check.
  clickRow(QStringLiteral("keepAliveIntervalItem"));
  clickNamed(QStringLiteral("resetButton"));
  EXPECT_TRUE(waitUntil([&] { return engine().keepAliveInterval == 30; }, 3000));

  // Test URL: the scheme's case counts; an ftp address passes.
  clickRow(QStringLiteral("testUrlItem"));
  typeInto(QStringLiteral("inputField"), QStringLiteral("HTTP://127.0.0.1/x"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Test url must be a url"));
  typeInto(QStringLiteral("inputField"), QStringLiteral("ftp://127.0.0.1/x"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_TRUE(
      waitUntil([&] { return appContainer().read(appSettingProvider()).testUrl == "ftp://127.0.0.1/x"; }, 3000));
  EXPECT_TRUE(waitForText(QStringLiteral("rowSubtitle"), QStringLiteral("ftp://127.0.0.1/x")));

  // The rows of the stored-only options, and the hosts page, which writes its list when left.
  clickRow(QStringLiteral("geodataLoaderItem"));
  clickRow(QStringLiteral("findProcessItem"));
  clickRow(QStringLiteral("tcpConcurrentItem"));
  clickRow(QStringLiteral("unifiedDelayItem"));
  EXPECT_TRUE(waitUntil(
      [&] {
        const TravineConfig c = engine();
        return c.geodataLoader == GeodataLoader::standard && c.findProcessMode == FindProcessMode::off &&
               !c.tcpConcurrent && !c.unifiedDelay;
      },
      3000));
  clickRow(QStringLiteral("hostsItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("hostsPage")));
  clickNamed(QStringLiteral("addOrSelectAllButton"));
  typeInto(QStringLiteral("keyField"), QStringLiteral("router.lan"));
  typeInto(QStringLiteral("valueField"), QStringLiteral("10.0.0.1"));
  clickNamed(QStringLiteral("confirmButton"));
  ASSERT_TRUE(waitUntil([&] { return popupsAtRest() && items(QStringLiteral("keyField")).isEmpty(); }, 5000))
      << "the entry dialog closes";
  QTest::keyClick(window(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil(
      [&] {
        return engine().hosts == std::map<std::string, std::string>{{"router.lan", "10.0.0.1"}};
      },
      5000))
      << shownNames().toStdString();

  // Closed again: the controller's port is shut.
  clickRow(QStringLiteral("externalControllerItem"));
  EXPECT_TRUE(waitUntil([&] { return !accepts(9090); }, 10000));
  closeAll();
}

// The network page: each row writes its own field, kept in the saved
// settings; the bypass list may be emptied for good; the stack row shows
// the picked stack. The engine is not started, so no system proxy is set.
TEST_F(SettingsE2eTest, NetworkRowsReachTheSavedSettings) {
  writeDirectProfile(freePort());
  startApp();
  window()->resize(1000, 700);
  openAdvancedPage(QStringLiteral("networkItem"), QStringLiteral("networkView"));

  EXPECT_FALSE(switchOn(QStringLiteral("systemProxyItem")));
  clickRow(QStringLiteral("systemProxyItem"));
  clickRow(QStringLiteral("autoSetSystemDnsItem"));
  EXPECT_TRUE(waitUntil([&] { return switchOn(QStringLiteral("systemProxyItem")); }, 2000));

  clickRow(QStringLiteral("stackItem"));
  pickOption(QStringLiteral("gvisor"));
  EXPECT_TRUE(waitForText(QStringLiteral("rowSubtitle"), QStringLiteral("gvisor")));
  // Dismissing the dialog writes nothing.
  clickRow(QStringLiteral("stackItem"));
  ASSERT_TRUE(waitForText(QStringLiteral("option"), QStringLiteral("system")));
  QTest::keyClick(window(), Qt::Key_Escape);

  clickRow(QStringLiteral("bypassDomainItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("bypassDomainEditor")));
  replaceEntries({});
  EXPECT_TRUE(waitForText(QStringLiteral("nullStatusLabel"), QStringLiteral("No data")));
  QTest::keyClick(window(), Qt::Key_Escape);

  std::optional<Config> stored;
  EXPECT_TRUE(waitUntil(
      [&] {
        stored = saved();
        return stored && stored->networkProps.systemProxy && stored->networkProps.autoSetSystemDns &&
               stored->networkProps.bypassDomain.empty() && stored->patchTravineConfig.tun.stack == TunStack::gvisor;
      },
      8000))
      << shownNames().toStdString();
  // Only the one field of each record changed.
  EXPECT_EQ(stored->patchTravineConfig.tun.device, Tun{}.device);
  EXPECT_FALSE(stored->patchTravineConfig.tun.enable);
  closeAll();
}

// The DNS page against two dnsmasq servers on loopback: with the override
// off the profile's own DNS answers and page edits are only stored; turned
// on, the engine re-applies at once and answers from the page's nameserver
// on the page's listen address. An empty listen address is refused, and
// values the engine refuses are shown with its message, the old one kept.
TEST_F(SettingsE2eTest, DnsPageReachesTheEngineOnTheWire) {
  if (QStandardPaths::findExecutable(QStringLiteral("dnsmasq"), {QStringLiteral("/usr/sbin")}).isEmpty() ||
      QStandardPaths::findExecutable(QStringLiteral("dig")).isEmpty())
    GTEST_SKIP() << "dnsmasq and dig are needed";
  const quint16 profileServer = freePort(), pageServer = freePort(), profileListen = freePort(),
                pageListen = freePort(), mixed = freePort();
  LoggedPeer profileDns, pageDns;
  ASSERT_TRUE(startDnsmasq(profileDns, profileServer, QStringLiteral("10.9.8.7"), dataDir() + "/dns-a.log"));
  ASSERT_TRUE(startDnsmasq(pageDns, pageServer, QStringLiteral("10.9.8.8"), dataDir() + "/dns-b.log"));
  ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"),
                        QStringLiteral("dns:\n  enable: true\n  listen: 127.0.0.1:%1\n  enhanced-mode: normal\n"
                                       "  nameserver: [127.0.0.1:%2]\nrules:\n  - MATCH,DIRECT\n")
                            .arg(profileListen)
                            .arg(profileServer)
                            .toUtf8()));
  writeSettings([&](Config& config) {
    makeProfilePCurrent(config, mixed);
    // Nothing that would be asked beyond loopback.
    Dns& dns = config.patchTravineConfig.dns;
    dns.defaultNameserver = {"127.0.0.1:" + std::to_string(pageServer)};
    dns.nameserver = {"127.0.0.1:" + std::to_string(profileServer)};
    dns.fallback = {};
    dns.nameserverPolicy = {};
    dns.proxyServerNameserver = {};
  });
  startApp();
  window()->resize(1000, 700);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
      << allTold().toStdString();
  EXPECT_TRUE(waitUntil([&] { return dig(profileListen, QStringLiteral("probe.test")) == "10.9.8.7"; }, 10000));
  openAdvancedPage(QStringLiteral("dnsItem"), QStringLiteral("dnsView"));

  // The listen address: empty refused with the row's message, then a new one.
  clickRow(QStringLiteral("listenItem"));
  typeInto(QStringLiteral("inputField"), QString());
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Listen cannot be empty"));
  // A port the engine would take and then bind nothing on: refused.
  const std::string dnsBefore = engine().dns.listen;
  typeInto(QStringLiteral("inputField"), QStringLiteral("127.0.0.1:99999"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Port must be between 1 and 65535"));
  EXPECT_EQ(engine().dns.listen, dnsBefore);
  typeInto(QStringLiteral("inputField"), QStringLiteral("127.0.0.1:%1").arg(pageListen));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("rowSubtitle"), QStringLiteral("127.0.0.1:%1").arg(pageListen)));
  // The mode shows its own name; the nameserver list edited in its editor.
  clickRow(QStringLiteral("enhancedModeItem"));
  pickOption(QStringLiteral("normal"));
  clickRow(QStringLiteral("nameserverItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("nameserverEditor")));
  replaceEntries({QStringLiteral("127.0.0.1:%1").arg(pageServer)});
  QTest::keyClick(window(), Qt::Key_Escape);
  const Dns expected = [&] {
    Dns dns = engine().dns;
    dns.listen = QStringLiteral("127.0.0.1:%1").arg(pageListen).toStdString();
    dns.enhancedMode = DnsMode::normal;
    dns.nameserver = {"127.0.0.1:" + std::to_string(pageServer)};
    return dns;
  }();
  EXPECT_TRUE(waitUntil([&] { return engine().dns == expected; }, 3000)) << engine().dns.toJson().dump();
  // Override off: the profile's DNS keeps answering, the page's listener is not opened.
  QTest::qWait(1500);  // Fixed wait: a listener that wrongly opens gives no event
  EXPECT_EQ(dig(profileListen, QStringLiteral("probe.test")), QStringLiteral("10.9.8.7"));
  EXPECT_FALSE(accepts(pageListen));

  // Override on: applied at once, answered by the page's nameserver.
  clickRow(QStringLiteral("overrideDnsItem"));
  EXPECT_TRUE(waitUntil([&] { return dig(pageListen, QStringLiteral("probe.test")) == "10.9.8.8"; }, 15000))
      << allTold().toStdString();

  // Values the engine refuses: its own message, the old value kept.
  const struct {
    const char* row;
    QStringList entries;  // for a list row; otherwise `typed` in its text dialog
    const char* typed;
    const char* message;
  } refusals[] = {
      {"fakeIpRange", {}, "x", "netip.ParsePrefix(\"x\"): no '/'"},
      {"nameserver", {QStringLiteral("bogus://x")}, "", "DNS NameServer[0] unsupport scheme: bogus"},
      {"nameserver", {}, "", "if DNS configuration is turned on, NameServer cannot be empty"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.message);
    clickRow(QStringLiteral("%1Item").arg(refusal.row));
    if (*refusal.typed) {
      typeInto(QStringLiteral("inputField"), QString::fromUtf8(refusal.typed));
      clickNamed(QStringLiteral("submitButton"));
    } else {
      ASSERT_TRUE(waitForItem(QStringLiteral("%1Editor").arg(refusal.row)));
      replaceEntries(refusal.entries);
      QTest::keyClick(window(), Qt::Key_Escape);
    }
    EXPECT_TRUE(waitForText(QStringLiteral("messageText"), QString::fromUtf8(refusal.message)))
        << textOf(QStringLiteral("messageText")).toStdString();
    clickNamed(QStringLiteral("messageConfirm"));
    EXPECT_EQ(engine().dns, expected) << engine().dns.toJson().dump();
  }
  EXPECT_EQ(dig(pageListen, QStringLiteral("probe.test")), QStringLiteral("10.9.8.8"));

  std::optional<Config> stored;
  EXPECT_TRUE(waitUntil(
      [&] {
        stored = saved();
        return stored && stored->overrideDns && stored->patchTravineConfig.dns == expected;
      },
      8000));
  closeAll();
}

// The DNS page's reset: asked first; confirmed, the DNS section is the
// default one again and nothing else of the settings moved.
TEST_F(SettingsE2eTest, DnsResetTouchesOnlyTheDnsSection) {
  const quint16 mixed = freePort();
  writeDirectProfile(mixed, [](Config& config) {
    config.patchTravineConfig.dns.listen = "127.0.0.1:5399";
    config.patchTravineConfig.dns.nameserver = {"127.0.0.1:5398"};
    config.patchTravineConfig.dns.enhancedMode = DnsMode::normal;
    config.patchTravineConfig.hosts = {{"router.lan", "10.0.0.1"}};
    config.patchTravineConfig.logLevel = LogLevel::debug;
    config.rules = {Rule::fromValue("DOMAIN,kept.test,DIRECT")};
  });
  startApp();
  window()->resize(1000, 700);
  const TravineConfig before = engine();
  ASSERT_NE(before.dns, Dns{});
  openAdvancedPage(QStringLiteral("dnsItem"), QStringLiteral("dnsView"));
  EXPECT_TRUE(waitForText(QStringLiteral("rowSubtitle"), QStringLiteral("127.0.0.1:5399")));

  clickNamed(QStringLiteral("dnsResetButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("messageText"), QStringLiteral("Make sure to reset")));
  clickNamed(QStringLiteral("messageCancel"));
  QTest::qWait(300);  // Fixed wait: a reset that wrongly goes ahead gives no event
  EXPECT_EQ(engine().dns, before.dns);

  clickNamed(QStringLiteral("dnsResetButton"));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([&] { return engine().dns == Dns{}; }, 3000)) << engine().dns.toJson().dump();
  // The row shows where the default listener binds: loopback, as LAN access
  // is off.
  EXPECT_TRUE(waitForText(QStringLiteral("rowSubtitle"), QStringLiteral("127.0.0.1:1053")));
  TravineConfig expected = before;
  expected.dns = Dns{};
  EXPECT_EQ(engine(), expected);
  std::optional<Config> stored;
  EXPECT_TRUE(waitUntil(
      [&] {
        stored = saved();
        return stored && stored->patchTravineConfig == expected;
      },
      8000));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rules, appContainer().read(rulesProvider()));
  ASSERT_EQ(stored->rules.size(), 1u);
  EXPECT_EQ(stored->rules[0].value, "DOMAIN,kept.test,DIRECT");
  closeAll();
}

// The added rules page over a profile whose traffic goes straight out and
// which has one proxy, "node" (a loopback tinyproxy): a rule naming a target
// the profile lacks is refused with the engine's message and not stored; a
// rule sending the web server's address to "node" is stored and, once the
// run is started again, carries the request there.
TEST_F(SettingsE2eTest, AddedRulesRouteRequestsAndRefusedOnesAreNotStored) {
  for (const char* tool : {"curl", "tinyproxy"})
    if (!installed(tool)) GTEST_SKIP() << tool << " is needed";
  RoutedPeers peers;
  ASSERT_TRUE(startRoutedPeers(peers, QStringLiteral(NORVANE_LOOPBACK_PEER), QStringLiteral("  - MATCH,DIRECT\n")));
  const int originPort = peers.originPort;
  const QString& url = peers.url;
  Upstream& node = peers.node;
  const quint16 mixed = freePort();
  writeSettings([&](Config& config) { makeProfilePCurrent(config, mixed); });
  startApp();
  window()->resize(1000, 700);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
      << allTold().toStdString();
  EXPECT_EQ(curlThrough(mixed, url), 204);
  EXPECT_EQ(node.carried(originPort), 0);

  openAdvancedPage(QStringLiteral("addedRulesItem"), QStringLiteral("addedRulesView"));
  EXPECT_TRUE(waitForText(QStringLiteral("nullStatusLabel"), QStringLiteral("No Rule yet")));
  // An IP-CIDR rule: its option cards show; an empty content is refused by the dialog.
  const auto composeRule = [&](const QString& target) {
    clickNamed(QStringLiteral("rulesAddOrSelectAllButton"));
    ASSERT_TRUE(waitForText(QStringLiteral("ruleTypeButton"), QStringLiteral("DOMAIN")));
    EXPECT_FALSE(waitForItem(QStringLiteral("srcCard"), 300));
    clickNamed(QStringLiteral("ruleTypeButton"));
    pickOption(QStringLiteral("IP-CIDR"));
    ASSERT_TRUE(waitForText(QStringLiteral("ruleTypeButton"), QStringLiteral("IP-CIDR")));
    clickNamed(QStringLiteral("ruleConfirmButton"));
    EXPECT_EQ(errorUnder(QStringLiteral("ruleContentField")), QStringLiteral("Content cannot be empty"));
    typeInto(QStringLiteral("ruleContentField"), QStringLiteral("127.0.0.1/32"));
    typeInto(QStringLiteral("ruleTargetField"), target);
    clickNamed(QStringLiteral("noResolveCard"));
    clickNamed(QStringLiteral("ruleConfirmButton"));
  };
  composeRule(QStringLiteral("nowhere"));
  EXPECT_TRUE(waitUntil(
      [&] { return textOf(QStringLiteral("messageText")).contains(QStringLiteral("proxy [nowhere] not found")); },
      8000))
      << textOf(QStringLiteral("messageText")).toStdString() << allTold().toStdString();
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(appContainer().read(rulesProvider()).empty());

  composeRule(QStringLiteral("node"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(rulesProvider()).size() == 1; }, 8000))
      << shownNames().toStdString();
  EXPECT_EQ(appContainer().read(rulesProvider())[0].value, "IP-CIDR,127.0.0.1/32,node,no-resolve");
  EXPECT_TRUE(waitForText(QStringLiteral("ruleLine"), QStringLiteral("IP-CIDR,127.0.0.1/32,node,no-resolve")));
  closeAll();

  // The running engine takes the rule at once, without a restart: the
  // written configuration holds it and the request goes through "node".
  EXPECT_TRUE(
      waitUntil([&] { return configFile().contains(QStringLiteral("IP-CIDR,127.0.0.1/32,node,no-resolve")); }, 10000));
  EXPECT_TRUE(waitUntil([&] { return curlThrough(mixed, url) == 204 && node.carried(originPort) >= 1; }, 10000))
      << configFile().toStdString();
  std::optional<Config> stored;
  EXPECT_TRUE(waitUntil(
      [&] {
        stored = saved();
        return stored && stored->rules == appContainer().read(rulesProvider());
      },
      8000));
}

// The list's own edits: a new rule at the top, an edited one in its place
// with its content (commas and all) read back into the dialog, select all
// and its undoing, delete after asking, and reset to the list of the
// page's opening, whose button shows only while the list differs.
TEST_F(SettingsE2eTest, AddedRulesListEditing) {
  const Rule first = Rule::fromValue("DOMAIN,first.test,DIRECT");
  writeDirectProfile(freePort(), [&](Config& config) { config.rules = {first}; });
  startApp();
  window()->resize(1000, 700);
  openAdvancedPage(QStringLiteral("addedRulesItem"), QStringLiteral("addedRulesView"));
  const auto rules = [] { return appContainer().read(rulesProvider()); };
  EXPECT_FALSE(waitForItem(QStringLiteral("rulesResetButton"), 300));

  // Added with the target from the menu and the source flag, then switched
  // to a type without options: the line carries no option words.
  clickNamed(QStringLiteral("rulesAddOrSelectAllButton"));
  clickNamed(QStringLiteral("ruleTypeButton"));
  pickOption(QStringLiteral("IP-CIDR"));
  clickNamed(QStringLiteral("srcCard"));
  clickNamed(QStringLiteral("ruleTypeButton"));
  pickOption(QStringLiteral("AND"));
  typeInto(QStringLiteral("ruleContentField"), QStringLiteral("((DOMAIN,a.test),(NETWORK,TCP))"));
  clickNamed(QStringLiteral("ruleTargetMenuButton"));
  clickText(QStringLiteral("ruleTargetEntry"), QStringLiteral("REJECT"));
  clickNamed(QStringLiteral("ruleConfirmButton"));
  ASSERT_TRUE(waitUntil([&] { return rules().size() == 2; }, 3000));
  EXPECT_EQ(rules()[0].value, "AND,((DOMAIN,a.test),(NETWORK,TCP)),REJECT");
  EXPECT_EQ(rules()[1], first);
  ASSERT_TRUE(waitForItem(QStringLiteral("rulesResetButton")));

  // Edited: the dialog reads the line back; the rule keeps its id and place.
  const std::string addedId = rules()[0].id;
  clickText(QStringLiteral("ruleLine"), QStringLiteral("AND,((DOMAIN,a.test),(NETWORK,TCP)),REJECT"));
  ASSERT_TRUE(waitForText(QStringLiteral("ruleTypeButton"), QStringLiteral("AND")));
  QList<QQuickItem*> inputs;
  collect(waitForItem(QStringLiteral("ruleContentField")), QStringLiteral("input"), &inputs);
  ASSERT_FALSE(inputs.isEmpty());
  EXPECT_EQ(inputs.first()->property("text").toString(), QStringLiteral("((DOMAIN,a.test),(NETWORK,TCP))"));
  typeInto(QStringLiteral("ruleTargetField"), QStringLiteral("DIRECT"));
  clickNamed(QStringLiteral("ruleConfirmButton"));
  EXPECT_TRUE(waitUntil(
      [&] { return rules().size() == 2 && rules()[0].value == "AND,((DOMAIN,a.test),(NETWORK,TCP)),DIRECT"; }, 3000));
  EXPECT_EQ(rules()[0].id, addedId);

  // A long press lifts a row, which then goes where it is let go; the new
  // order is stored at once. A quick press and move reorders nothing.
  const auto dragRow = [&](int row, double towards, bool hold) {
    QList<QQuickItem*> rows = items(QStringLiteral("ruleRow"));
    ASSERT_EQ(rows.size(), 2);
    std::sort(rows.begin(), rows.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
    QQuickItem* lifted = rows[row];
    const QPoint from = lifted->mapToScene(QPointF(lifted->width() / 3, lifted->height() / 2)).toPoint();
    const QPoint to = from + QPoint(0, static_cast<int>(towards * lifted->height()));
    QTest::mousePress(window(), Qt::LeftButton, {}, from);
    if (hold) QTest::qWait(1200);  // Fixed wait: a long press is a press held this long
    for (int step = 1; step <= 10; ++step) QTest::mouseMove(window(), from + (to - from) * step / 10, 10);
    QTest::mouseRelease(window(), Qt::LeftButton, {}, to, 10);
  };
  dragRow(0, 1.8, false);
  QTest::qWait(300);  // Fixed wait: a move that wrongly happens gives no event
  EXPECT_EQ(rules()[0].id, addedId) << "no hold, no move";
  dragRow(0, 1.8, true);
  EXPECT_TRUE(waitUntil([&] { return rules().size() == 2 && rules()[0] == first; }, 3000)) << "lifted below the other";
  EXPECT_EQ(rules()[1].id, addedId);
  dragRow(1, -1.2, true);
  EXPECT_TRUE(waitUntil([&] { return rules().size() == 2 && rules()[0].id == addedId; }, 3000)) << "and back on top";
  EXPECT_EQ(rules()[1], first);

  // Selection: the add and reset buttons give way to select all and delete.
  QList<QQuickItem*> boxes = items(QStringLiteral("ruleCheckBox"));
  ASSERT_EQ(boxes.size(), 2);
  click(boxes.first());
  EXPECT_TRUE(waitForText(QStringLiteral("sheetTitle"), QStringLiteral("1 items have been selected")));
  EXPECT_FALSE(waitForItem(QStringLiteral("rulesResetButton"), 300));
  EXPECT_TRUE(waitForText(QStringLiteral("rulesAddOrSelectAllButton"), QStringLiteral("Select all")));
  clickNamed(QStringLiteral("rulesAddOrSelectAllButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("rulesAddOrSelectAllButton"), QStringLiteral("Cancel select all")));
  clickNamed(QStringLiteral("rulesAddOrSelectAllButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("rulesAddOrSelectAllButton"), QStringLiteral("Add")));
  // Back with a selection clears it and keeps the page.
  click(items(QStringLiteral("ruleCheckBox")).last());
  EXPECT_TRUE(waitForText(QStringLiteral("sheetTitle"), QStringLiteral("1 items have been selected")));
  QTest::keyClick(window(), Qt::Key_Escape);
  EXPECT_TRUE(waitForText(QStringLiteral("rulesAddOrSelectAllButton"), QStringLiteral("Add")));
  EXPECT_TRUE(waitForItem(QStringLiteral("addedRulesView"), 500));

  // Delete asks; cancelled nothing goes, confirmed the selected rule goes.
  click(items(QStringLiteral("ruleCheckBox")).first());
  clickNamed(QStringLiteral("rulesDeleteButton"));
  EXPECT_TRUE(
      waitForText(QStringLiteral("messageText"), QStringLiteral("Are you sure you want to delete the selected Rule?")));
  clickNamed(QStringLiteral("messageCancel"));
  EXPECT_EQ(rules().size(), 2u);
  clickNamed(QStringLiteral("rulesDeleteButton"));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([&] { return rules() == std::vector<Rule>{first}; }, 3000));
  // Back to the opening's list: nothing to reset.
  EXPECT_FALSE(waitForItem(QStringLiteral("rulesResetButton"), 500));

  // Reset puts back the list of the opening after a change.
  click(items(QStringLiteral("ruleCheckBox")).first());
  clickNamed(QStringLiteral("rulesDeleteButton"));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([&] { return rules().empty(); }, 3000));
  EXPECT_TRUE(waitForText(QStringLiteral("nullStatusLabel"), QStringLiteral("No Rule yet")));
  clickNamed(QStringLiteral("rulesResetButton"));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([&] { return rules() == std::vector<Rule>{first}; }, 3000));
  std::optional<Config> stored;
  EXPECT_TRUE(waitUntil(
      [&] {
        stored = saved();
        return stored && stored->rules == std::vector<Rule>{first};
      },
      8000));
  closeAll();
}

// The override scripts page over a profile whose override runs the script
// "in-use": an untouched new script stores nothing; a nameless one asks for
// a name (another script's refused); an edit left unsaved is dropped or
// saved as answered; deleting a script a profile uses names the profile
// first. The edited script runs in the engine's next configuration.
TEST_F(SettingsE2eTest, OverrideScriptsPage) {
  const QString code = QStringLiteral("const main = (config) => {\n  return config;\n}");
  const Script inUse = Script::create("in-use", code.toStdString());
  writeDirectProfile(freePort(), [&](Config& config) {
    config.scripts = {inUse};
    config.profiles[0].overwrite.type = OverwriteType::script;
    config.profiles[0].overwrite.scriptOverwrite.scriptId = inUse.id;
  });
  startApp();
  window()->resize(1000, 700);
  const auto scripts = [] { return appContainer().read(scriptsProvider()); };
  openAdvancedPage(QStringLiteral("scriptsItem"), QStringLiteral("scriptsView"));
  // With scripts the warning is folded.
  EXPECT_FALSE(waitForItem(QStringLiteral("scriptWarningText"), 300));
  const auto codeArea = [&] { return waitForItem(QStringLiteral("scriptCodeArea")); };

  // An untouched new script leaves without a question and stores nothing.
  clickNamed(QStringLiteral("scriptEditOrAddButton"));
  ASSERT_TRUE(codeArea());
  EXPECT_EQ(codeArea()->property("text").toString(), code);
  QTest::keyClick(window(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("scriptEditor")).isEmpty(); }, 3000));
  EXPECT_FALSE(waitForItem(QStringLiteral("messageText"), 300));

  // Saved without a name: asked for one; dismissed, the editor stays; a
  // taken name is refused; a free one is stored at the end.
  clickNamed(QStringLiteral("scriptEditOrAddButton"));
  ASSERT_TRUE(codeArea());
  ASSERT_TRUE(focusOn(codeArea()));
  QTest::keyClick(window(), Qt::Key_End, Qt::ControlModifier);
  typeKeys(QStringLiteral("\n// second"));
  ASSERT_TRUE(
      waitUntil([&] { return codeArea()->property("text").toString() == code + QStringLiteral("\n// second"); }, 3000))
      << codeArea()->property("text").toString().toStdString();
  clickNamed(QStringLiteral("scriptSaveButton"));
  ASSERT_TRUE(waitForItem(QStringLiteral("inputField"))) << shownNames().toStdString();
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return popupsAtRest() && items(QStringLiteral("inputField")).isEmpty(); }, 5000))
      << "the name dialog closes";
  EXPECT_TRUE(waitForItem(QStringLiteral("scriptEditor")));
  EXPECT_EQ(scripts().size(), 1u);
  clickNamed(QStringLiteral("scriptSaveButton"));
  typeInto(QStringLiteral("inputField"), QStringLiteral("in-use"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Current Name already exists"));
  typeInto(QStringLiteral("inputField"), QStringLiteral("In-use"));  // letter case counts
  clickNamed(QStringLiteral("submitButton"));
  ASSERT_TRUE(waitUntil([&] { return scripts().size() == 2; }, 3000));
  EXPECT_EQ(scripts()[0], inUse);
  EXPECT_EQ(scripts()[1].label, "In-use");
  EXPECT_EQ(QString::fromStdString(scripts()[1].content), code + QStringLiteral("\n// second"));
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("scriptEditor")).isEmpty(); }, 3000));

  // An edit left unsaved: Cancel drops it, Confirm saves it in its place.
  const QString edited =
      QStringLiteral("const main = (c) => { c.rules = [\"DOMAIN,edited.test,REJECT\"].concat(c.rules); return c; }");
  for (const bool keep : {false, true}) {
    clickText(QStringLiteral("itemTitle"), QStringLiteral("in-use"));
    ASSERT_TRUE(codeArea());
    ASSERT_TRUE(focusOn(codeArea()));
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    typeKeys(edited);
    ASSERT_EQ(codeArea()->property("text").toString(), edited);
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_TRUE(waitForText(QStringLiteral("messageText"), QStringLiteral("Do you want to save the changes?")));
    clickNamed(keep ? QStringLiteral("messageConfirm") : QStringLiteral("messageCancel"));
    EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("scriptEditor")).isEmpty(); }, 3000));
    EXPECT_EQ(QString::fromStdString(scripts()[0].content), keep ? edited : code);
    EXPECT_EQ(scripts()[0].id, inUse.id);
  }

  // Renamed to another script's name: refused, nothing stored.
  clickText(QStringLiteral("itemTitle"), QStringLiteral("In-use"));
  typeInto(QStringLiteral("scriptTitleField"), QStringLiteral("in-use"));
  clickNamed(QStringLiteral("scriptSaveButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("messageText"), QStringLiteral("Current Name already exists")));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_EQ(scripts()[1].label, "In-use");
  QTest::keyClick(window(), Qt::Key_Escape);
  clickNamed(QStringLiteral("messageCancel"));
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("scriptEditor")).isEmpty(); }, 3000));

  // Deleting the script the profile uses says so; the other is asked about plainly.
  QList<QQuickItem*> boxes = items(QStringLiteral("itemCheckBox"));
  ASSERT_EQ(boxes.size(), 2);
  click(boxes.first());
  clickNamed(QStringLiteral("scriptDeleteButton"));
  EXPECT_TRUE(
      waitForText(QStringLiteral("messageText"), QStringLiteral("This script is still used by p. Delete it anyway?")));
  clickNamed(QStringLiteral("messageCancel"));
  EXPECT_EQ(scripts().size(), 2u);
  click(items(QStringLiteral("itemCheckBox")).last());
  clickNamed(QStringLiteral("scriptDeleteButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("messageText"),
                          QStringLiteral("Are you sure you want to delete the current Script?")));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([&] { return scripts().size() == 1 && scripts()[0].id == inUse.id; }, 3000));
  closeAll();

  // The edited script runs in the configuration of the next run.
  clickNamed(QStringLiteral("startTapArea"));
  EXPECT_TRUE(waitUntil([&] { return configFile().contains(QStringLiteral("DOMAIN,edited.test,REJECT")); }, 20000))
      << allTold().toStdString();
  std::optional<Config> stored;
  EXPECT_TRUE(waitUntil(
      [&] {
        stored = saved();
        return stored && stored->scripts == scripts();
      },
      8000));
}

// The language row: the choice is stored and the hub reads in that language
// at once; Default stores no locale. Pictures of the hub, the basic
// configuration page, the port dialog, the network and DNS pages in light and dark, wide and
// narrow, English and Korean.
// The theme page: each control writes the theme record at once, and the
// window is drawn in the scheme the saved record gives (read back from a
// grab: the page's surface and the slider's primary-coloured track).
// The theme page's flat buttons (the variant, delete mode's Cancel) and the
// message dialog's body read on their surfaces in light and dark (4.5:1,
// measured on the window's picture: the strongest pixel of the item against
// the surface at its corner); pictures of them when NORVANE_SCREENSHOT_DIR
// names a folder.
TEST_F(SettingsE2eTest, ThemePageButtonsAndMessageReadInLightAndDark) {
  // Nor does the start (the proxies page's layout chosen) or any of these
  // screens raise a QML complaint.
  const testing::QmlWarningWatch watch;
  writeDirectProfile(freePort());
  startApp();
  window()->resize(1000, 700);
  // The strongest contrast within the item against the colour at its top-left corner.
  const auto contrastOf = [&](const QString& name, const QColor& surface) {
    QQuickItem* item = waitForItem(name, 3000);
    if (!item) return 0.0;
    const QImage shot = window()->grabWindow();
    const QRect area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        best = std::max(best, theme::contrastRatio(shot.pixelColor(x, y), surface));
    return best;
  };
  const auto cornerOf = [&](const QString& name) {
    QQuickItem* item = waitForItem(name, 3000);
    return item ? pixelAt(item->mapToScene(QPointF(1, 1))) : QColor();
  };
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    setDark(dark);
    const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
    openHub();
    clickRow(QStringLiteral("themeItem"));
    ASSERT_TRUE(waitForItem(QStringLiteral("themeView"))) << shownNames().toStdString();
    scrollTo(waitForItem(QStringLiteral("themeColorCard")));
    const QString variant = QStringLiteral("themeVariantButton");
    EXPECT_TRUE(waitUntil([&] { return contrastOf(variant, cornerOf(variant)) >= 4.5; }, 3000))
        << "variant button " << contrastOf(variant, cornerOf(variant));
    shoot(QStringLiteral("themeButtons-") + look);

    longPress(waitForItem(QStringLiteral("themeColor_%1").arg(0xFF03A9F4LL)));
    const QString cancel = QStringLiteral("themeDeleteCancel");
    EXPECT_TRUE(waitUntil([&] { return contrastOf(cancel, cornerOf(cancel)) >= 4.5; }, 3000))
        << "delete mode's Cancel " << contrastOf(cancel, cornerOf(cancel));
    shoot(QStringLiteral("themeDeleteCancel-") + look);

    // The delete question: a message dialog over the page.
    clickNamed(QStringLiteral("themeColorDelete"));
    ASSERT_TRUE(waitForItem(QStringLiteral("messageText"), 3000));
    const QString body = QStringLiteral("messageText");
    const QColor surface = schemeOf(appContainer().read(themeSettingProvider()), dark).surfaceContainerLow;
    EXPECT_TRUE(waitUntil([&] { return contrastOf(body, surface) >= 4.5; }, 3000))
        << "message body " << contrastOf(body, surface);
    shoot(QStringLiteral("messageDialog-") + look);
    clickNamed(QStringLiteral("messageCancel"));
    closeAll();
  }
  EXPECT_EQ(watch.found(), QStringList{});
}

TEST_F(SettingsE2eTest, ThemePageWritesTheThemeAndTheWindowFollows) {
  writeDirectProfile(freePort());
  startApp();
  window()->resize(1000, 700);
  openHub();
  clickRow(QStringLiteral("themeItem"));
  QQuickItem* page = waitForItem(QStringLiteral("themeView"));
  ASSERT_TRUE(page) << shownNames().toStdString();
  const auto savedTheme = [&] { return saved() ? saved()->themeProps : ThemeProps{}; };
  // A point of the page's own surface: below the cards, beside the scroll bar.
  const auto surfaceOfPage = [&] { return pixelAt(page->mapToScene(QPointF(6, page->height() - 6))); };
  const auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
  };
  // The colours change over a short transition: drawn once it has ended.
  const auto surfaceBecomes = [&](const QColor& want) {
    return waitUntil([&] { return near(surfaceOfPage(), want); }, 3000);
  };
  EXPECT_TRUE(surfaceBecomes(schemeOf(savedTheme(), false).surface));

  // Mode and pure black.
  clickNamed(QStringLiteral("themeMode_dark"));
  ASSERT_TRUE(waitUntil([&] { return savedTheme().themeMode == ThemeMode::dark; }, 8000));
  EXPECT_TRUE(surfaceBecomes(schemeOf(savedTheme(), true).surface)) << surfaceOfPage().name().toStdString();
  clickRow(QStringLiteral("pureBlackItem"));
  ASSERT_TRUE(waitUntil([&] { return savedTheme().pureBlack; }, 8000));
  EXPECT_TRUE(surfaceBecomes(QColor(Qt::black)));
  clickRow(QStringLiteral("pureBlackItem"));
  clickNamed(QStringLiteral("themeMode_light"));
  ASSERT_TRUE(waitUntil([&] { return savedTheme().themeMode == ThemeMode::light && !savedTheme().pureBlack; }, 8000));

  // Text scaling: the slider ignores input while off; on, its ends are 80 % and 140 %.
  QQuickItem* slider = waitForItem(QStringLiteral("textScaleSlider"));
  // In the same place over two frames (settled() asks for an enabled item
  // with an area in the window: the slider is disabled while off, and the
  // active part of its track is empty at 80 %).
  const auto still = [&](QQuickItem* item) {
    QRectF last(0, 0, -1, -1);
    return waitUntil(
        [&] {
          const QRectF now = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
          const bool same = now == last;
          last = now;
          window()->grabWindow();
          return same;
        },
        5000);
  };
  scrollTo(slider);
  ASSERT_TRUE(still(slider));
  clickAlong(slider, 0.97);
  QTest::qWait(300);  // Fixed wait: input the slider wrongly takes gives no event
  EXPECT_EQ(appContainer().read(themeSettingProvider()).textScale.scale, 1.0);
  EXPECT_EQ(textOf(QStringLiteral("textScalePercent")), QStringLiteral("100%"));
  clickRow(QStringLiteral("textScaleItem"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(themeSettingProvider()).textScale.enable; }, 3000));
  clickAlong(slider, 0.999);
  EXPECT_TRUE(waitForText(QStringLiteral("textScalePercent"), QStringLiteral("140%"), 3000));
  clickAlong(slider, 0.001);
  EXPECT_TRUE(waitForText(QStringLiteral("textScalePercent"), QStringLiteral("80%"), 3000));
  ASSERT_TRUE(waitUntil([&] { return savedTheme().textScale == TextScale{true, 0.8}; }, 8000));

  // A colour of the list becomes the seed: the slider's track is drawn in that scheme's primary.
  scrollTo(waitForItem(QStringLiteral("themeColorCard")));
  clickNamed(QStringLiteral("themeColor_%1").arg(0xFF795548LL));
  ASSERT_TRUE(waitUntil([&] { return savedTheme().primaryColor == 0xFF795548; }, 8000));
  scrollTo(slider);
  QQuickItem* track = waitForItem(QStringLiteral("activeTrack"));
  ASSERT_TRUE(still(track));
  QColor drawn;
  EXPECT_TRUE(waitUntil(
      [&] {
        drawn = pixelAt(track->mapToScene(QPointF(track->width() / 2, track->height() / 2)));
        return near(drawn, schemeOf(savedTheme(), false).primary);
      },
      3000))
      << drawn.name().toStdString() << " vs " << schemeOf(savedTheme(), false).primary.name().toStdString();

  // The variant dialog: closed without a choice changes nothing; a choice is written.
  scrollTo(waitForItem(QStringLiteral("themeColorCard")));
  clickNamed(QStringLiteral("themeVariantButton"));
  ASSERT_TRUE(waitForText(QStringLiteral("option"), QStringLiteral("Vibrant")));
  QTest::keyClick(window(), Qt::Key_Escape);
  // A choice is stored as it is clicked: none is left to come once the dialog has gone.
  ASSERT_TRUE(waitUntil([&] { return popupsAtRest() && items(QStringLiteral("option")).isEmpty(); }, 5000));
  EXPECT_EQ(appContainer().read(themeSettingProvider()).schemeVariant, DynamicSchemeVariant::content);
  clickNamed(QStringLiteral("themeVariantButton"));
  pickOption(QStringLiteral("Vibrant"));
  ASSERT_TRUE(waitUntil([&] { return savedTheme().schemeVariant == DynamicSchemeVariant::vibrant; }, 8000));
  EXPECT_TRUE(waitForText(QStringLiteral("themeVariantButton"), QStringLiteral("Vibrant"), 3000));

  // The palette confirmed untouched adds transparent black; a second time it is already there.
  const std::vector<std::int64_t> presets = ThemeProps::presetColors();
  for (int round = 0; round < 2; ++round) {
    clickNamed(QStringLiteral("themeColorAdd"));
    ASSERT_TRUE(waitForText(QStringLiteral("paletteHex"), QStringLiteral("#000000")));
    clickNamed(QStringLiteral("paletteConfirm"));
  }
  EXPECT_TRUE(waitUntil([&] { return told(QStringLiteral("Current Color schemes already exists")); }, 3000))
      << allTold().toStdString();
  std::vector<std::int64_t> withBlack = presets;
  withBlack.push_back(0);
  ASSERT_TRUE(waitUntil([&] { return savedTheme().primaryColors == withBlack; }, 8000));
  EXPECT_EQ(savedTheme().primaryColor, 0xFF795548) << "adding does not choose";

  // Delete mode: a long press; the back key leaves it and keeps the page;
  // a cancelled question keeps the colour; a confirmed one removes it.
  longPress(waitForItem(QStringLiteral("themeColor_0")));
  ASSERT_TRUE(waitForItem(QStringLiteral("themeColorDelete"), 3000)) << shownNames().toStdString();
  EXPECT_FALSE(waitForItem(QStringLiteral("themeColorAdd"), 300));
  QTest::keyClick(window(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("themeColorDelete")).isEmpty(); }, 3000));
  EXPECT_TRUE(waitForItem(QStringLiteral("themeView"), 500));
  longPress(waitForItem(QStringLiteral("themeColor_0")));
  clickNamed(QStringLiteral("themeColorDelete"));
  clickNamed(QStringLiteral("messageCancel"));
  EXPECT_TRUE(waitForItem(QStringLiteral("themeColorDelete"), 1000)) << "still in delete mode";
  clickNamed(QStringLiteral("themeColorDelete"));
  clickNamed(QStringLiteral("messageConfirm"));
  ASSERT_TRUE(waitUntil([&] { return savedTheme().primaryColors == presets; }, 8000));
  EXPECT_TRUE(waitForItem(QStringLiteral("themeColorAdd"), 3000)) << "delete mode ended";

  // Reset, after asking: colours and variant back, mode and text scale kept.
  clickNamed(QStringLiteral("themeResetButton"));
  clickNamed(QStringLiteral("messageConfirm"));
  ASSERT_TRUE(waitUntil([&] { return savedTheme().schemeVariant == DynamicSchemeVariant::content; }, 8000));
  const ThemeProps after = savedTheme();
  EXPECT_EQ(after.primaryColor, 0xFF4A90E2);
  EXPECT_EQ(after.primaryColors, presets);
  EXPECT_EQ(after.textScale, (TextScale{true, 0.8}));
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("themeResetButton")).isEmpty(); }, 3000))
      << "no reset at the defaults";

  // The system colour; the back key closes the page.
  clickNamed(QStringLiteral("themeColor_system"));
  ASSERT_TRUE(waitUntil([&] { return !savedTheme().primaryColor.has_value(); }, 8000));
  QTest::keyClick(window(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("themeView")).isEmpty(); }, 3000));
}

// The application page: each switch writes its one field (the rest of the
// settings kept) and shows the stored value again when reopened; launch at
// login reaches the desktop's autostart entry once the quick toggles settle;
// Logcat shows and hides the Logs page and starts and stops the engine's
// log stream (the lines of a request carried by the running engine).
TEST_F(SettingsE2eTest, ApplicationRowsWriteTheirFieldAndActWhereTheyAct) {
  Peer origin;
  ASSERT_TRUE(origin.start(QStringLiteral("python3"), {QStringLiteral(NORVANE_LOOPBACK_PEER), QStringLiteral("0")}));
  const int originPort = origin.firstLineNumber();
  ASSERT_GT(originPort, 0);
  const quint16 mixed = freePort();
  // The engine's connection lines are info lines.
  writeDirectProfile(mixed, [](Config& config) { config.patchTravineConfig.logLevel = LogLevel::info; });
  startApp();
  window()->resize(1000, 700);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
      << allTold().toStdString();
  const auto openPage = [&] {
    openHub();
    clickRow(QStringLiteral("applicationItem"));
    ASSERT_TRUE(waitForItem(QStringLiteral("applicationView"))) << shownNames().toStdString();
  };
  openPage();

  const struct {
    const char* row;
    bool AppSettingProps::*field;
  } rows[] = {
      {"minimizeOnExit", &AppSettingProps::minimizeOnExit},
      {"autoLaunch", &AppSettingProps::autoLaunch},
      {"silentLaunch", &AppSettingProps::silentLaunch},
      {"autoRun", &AppSettingProps::autoRun},
      {"isAnimateToPage", &AppSettingProps::isAnimateToPage},
      {"openLogs", &AppSettingProps::openLogs},
      {"closeConnections", &AppSettingProps::closeConnections},
      {"onlyStatisticsProxy", &AppSettingProps::onlyStatisticsProxy},
      {"autoCheckUpdate", &AppSettingProps::autoCheckUpdate},
  };
  for (const auto& row : rows) {
    const QString name = QString::fromLatin1(row.row) + QStringLiteral("Item");
    AppSettingProps expected = appContainer().read(appSettingProvider());
    expected.*row.field = !(expected.*row.field);
    clickRow(name);
    EXPECT_TRUE(waitUntil([&] { return saved() && saved()->appSetting == expected; }, 8000)) << row.row;
    EXPECT_EQ(switchOn(name), expected.*row.field) << row.row;
  }

  // Launch at login: the entry is written once the toggle has settled; two
  // quick toggles that end where the system is change nothing there.
  const QString entry = QString::fromUtf8(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/autostart/norvane.desktop");
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(entry); }, 5000)) << entry.toStdString();
  const QDateTime written = QFileInfo(entry).lastModified();
  QTest::qWait(1100);  // Fixed wait: a rewrite must show in the file time, which counts whole seconds
  clickRow(QStringLiteral("autoLaunchItem"));
  QTest::qWait(150);  // Fixed wait: the person's pause between the two quick toggles
  click(waitForItem(QStringLiteral("autoLaunchItem")));
  QTest::qWait(1500);  // Fixed wait: past the toggle's settling time; a rewrite that wrongly comes gives no event
  EXPECT_TRUE(appContainer().read(appSettingProvider()).autoLaunch);
  EXPECT_EQ(QFileInfo(entry).lastModified(), written) << "the entry was rewritten";
  clickRow(QStringLiteral("autoLaunchItem"));
  EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(entry); }, 5000));

  // Logcat is on now: the Logs page is in the navigation and the engine's lines arrive.
  const auto hasLogsPage = [] {
    for (const NavigationItem& item : appContainer().read(currentNavigationItemsStateProvider()).value)
      if (item.label == PageLabel::logs) return true;
    return false;
  };
  const QString target = QStringLiteral("127.0.0.1:%1").arg(originPort);
  const auto engineLines = [&] {
    int count = 0;
    for (const Log& log : appContainer().read(logsProvider()))
      if (QString::fromStdString(log.payload).contains(target)) ++count;
    return count;
  };
  const QString url = QStringLiteral("http://%1/generate_204").arg(target);
  EXPECT_TRUE(hasLogsPage());
  EXPECT_TRUE(waitUntil(
      [&] {
        curlThrough(mixed, url);
        return engineLines() > 0;
      },
      10000))
      << "no engine line about " << target.toStdString() << "; last: "
      << (appContainer().read(logsProvider()).empty() ? std::string()
                                                      : appContainer().read(logsProvider()).back().payload);
  clickRow(QStringLiteral("openLogsItem"));
  EXPECT_TRUE(waitUntil([&] { return !hasLogsPage(); }, 3000));
  QTest::qWait(1000);  // Fixed wait: lines already on their way arrive; the stream's end shows nothing here
  const int before = engineLines();
  EXPECT_EQ(curlThrough(mixed, url), 204);
  QTest::qWait(1500);  // Fixed wait: a line that wrongly comes gives no event to wait for
  EXPECT_EQ(engineLines(), before) << "the stream still runs";

  // Reopened, every switch shows the stored value.
  closeAll();
  openPage();
  const AppSettingProps stored = appContainer().read(appSettingProvider());
  for (const auto& row : rows)
    EXPECT_EQ(switchOn(QString::fromLatin1(row.row) + QStringLiteral("Item")), stored.*row.field) << row.row;
  closeAll();
}

// On a fresh home without a panel the profiles, requests and connections
// pages are there without any file edit (the proxies page once a profile
// has groups); in the narrow view the hub's Requests and Connections rows
// open their page, which is live while shown.
TEST_F(SettingsE2eTest, WithoutAPanelThePagesAreOnAndTheNarrowHubOpensThem) {
  startApp();
  window()->resize(1000, 700);
  for (const char* page : {"profiles", "requests", "connections"})
    EXPECT_TRUE(waitForItem(QStringLiteral("railEntry_") + QLatin1String(page), 3000))
        << page << ": " << shownNames().toStdString();
  EXPECT_TRUE(
      waitUntil([&] { return saved() && saved()->appSetting.openProfiles && saved()->appSetting.openRequests; }, 8000))
      << "the defaults are stored, so the user's later choice holds";

  window()->resize(400, 760);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("sideRail")).isEmpty(); }, 5000)) << "the mobile view";
  for (const char* page : {"requests", "connections"}) {
    openHub();
    clickRow(QStringLiteral("more_") + QLatin1String(page));
    QQuickItem* view = waitForItem(QLatin1String(page) + QStringLiteral("View"));
    ASSERT_TRUE(view) << page << ": " << shownNames().toStdString();
    QObject* gate = view->property("gate").value<QObject*>();
    ASSERT_TRUE(gate);
    EXPECT_TRUE(waitUntil([&] { return gate->property("open").toBool(); }, 3000)) << page << " is live while shown";
    closeAll();
  }
}

// A start on a fresh home with no profile says so (not a port conflict),
// and the start button goes back to its idle look.
TEST_F(SettingsE2eTest, AStartWithoutAProfileSaysSoAndTheButtonStaysIdle) {
  startApp();
  window()->resize(1000, 700);
  clickNamed(QStringLiteral("startTapArea"));
  EXPECT_TRUE(waitForText(QStringLiteral("messageText"), QStringLiteral("No profile, Please add a profile")))
      << allTold().toStdString();
  EXPECT_FALSE(told(QStringLiteral("Please enter a different port")));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitForItem(QStringLiteral("startConnection"), 3000)) << "the idle look: " << shownNames().toStdString();
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("runningStatus")).isEmpty(); }, 3000));
  EXPECT_FALSE(appContainer().read(isStartProvider()));
}

// A running dashboard with nothing to do: the window is drawn at most ten
// times a second (the start button's breath is the only motion) and the
// program spends little. NORVANE_IDLE_SECONDS sets the measured span
// (default 10 s); the figures go to the test's output.
TEST_F(SettingsE2eTest, ARunningIdleDashboardDrawsAtMostTenFramesASecond) {
  const quint16 mixed = freePort();
  writeDirectProfile(mixed);
  startApp();
  window()->resize(1000, 700);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
      << allTold().toStdString();
  // The notices of the start and the first traffic samples are over.
  waitUntil([&] { return items(QStringLiteral("noticeCard")).isEmpty(); }, 5000);
  waitUntil([&] { return false; }, 1500);

  const int seconds =
      qEnvironmentVariableIsSet("NORVANE_IDLE_SECONDS") ? qEnvironmentVariableIntValue("NORVANE_IDLE_SECONDS") : 10;
  int frames = 0;
  const QMetaObject::Connection counting =
      QObject::connect(window(), &QQuickWindow::frameSwapped, window(), [&] { ++frames; });
  const auto cpu = [] {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 +
           (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
  };
  QElapsedTimer clock;
  const double cpuBefore = cpu();
  clock.start();
  // The measured span in the event loop itself (the fixture's waits ask
  // their condition in a busy turn, which would be counted).
  QEventLoop span;
  QTimer::singleShot(seconds * 1000, &span, &QEventLoop::quit);
  span.exec();
  const double wall = static_cast<double>(clock.elapsed());
  const double spent = cpu() - cpuBefore;
  QObject::disconnect(counting);
  const double fps = frames * 1000.0 / wall;
  std::printf("idle running dashboard: %d frames in %.1f s (%.1f per second), CPU %.1f %% of a core\n", frames,
              wall / 1000, fps, spent * 100 / wall);
  EXPECT_LE(fps, 10.5);
  EXPECT_GT(frames, 0) << "the breath still moves";
  EXPECT_LT(spent * 100 / wall, 10.0) << "per cent of a core";
}

// Global mode: the node tile names what "GLOBAL" uses, and a node picked
// there in the node sheet carries the traffic (counted at the node).
TEST_F(SettingsE2eTest, GlobalModeTileNamesWhatGlobalUsesAndAPickThereCarries) {
  for (const char* tool : {"curl", "tinyproxy"})
    if (!installed(tool)) GTEST_SKIP() << tool << " is needed";
  RoutedPeers peers;
  ASSERT_TRUE(startRoutedPeers(peers, QStringLiteral(NORVANE_LOOPBACK_PEER), QStringLiteral("  - MATCH,Sel\n")));
  // A select group in front of the node; the rules send everything to it.
  ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"),
                        QStringLiteral("dns:\n  enable: true\n  nameserver: [127.0.0.1]\n"
                                       "proxies:\n  - {name: node, type: http, server: 127.0.0.1, port: %1}\n"
                                       "proxy-groups:\n  - {name: Sel, type: select, proxies: [node, DIRECT]}\n"
                                       "rules:\n  - MATCH,Sel\n")
                            .arg(peers.node.port())
                            .toUtf8()));
  const quint16 mixed = freePort();
  writeSettings([&](Config& config) { makeProfilePCurrent(config, mixed); });
  startApp();
  window()->resize(1000, 700);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
      << allTold().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("selectionLine"), QStringLiteral("node"))) << "rule mode: Sel's node";
  EXPECT_EQ(curlThrough(mixed, peers.url), 204);
  const int byRule = peers.node.carried(peers.originPort);
  EXPECT_GE(byRule, 1);

  // Global mode with nothing picked there: the engine goes DIRECT, and the
  // tile says so.
  clickSettled(items(QStringLiteral("tabSegment")).value(1));
  EXPECT_TRUE(waitForText(QStringLiteral("selectionLine"), QStringLiteral("DIRECT")))
      << textOf(QStringLiteral("selectionLine")).toStdString();
  // Once the engine is in global mode a request no longer passes the node.
  EXPECT_TRUE(waitUntil(
      [&] {
        const int before = peers.node.carried(peers.originPort);
        return curlThrough(mixed, peers.url) == 204 && peers.node.carried(peers.originPort) == before;
      },
      10000))
      << "DIRECT, as the tile says";
  const int byGlobal = peers.node.carried(peers.originPort);

  // The node picked in GLOBAL in the node sheet carries the next request.
  clickNamed(QStringLiteral("nodeSelectTile"));
  QQuickItem* card = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (QQuickItem* name : items(QStringLiteral("proxyName")))
          if (name->property("text").toString() == QLatin1String("node")) card = name;
        while (card && card->objectName() != QLatin1String("proxyCard")) card = card->parentItem();
        return card != nullptr;
      },
      10000))
      << shownNames().toStdString();
  clickSettled(card);
  closeAll();
  EXPECT_TRUE(waitForText(QStringLiteral("selectionLine"), QStringLiteral("node")));
  EXPECT_TRUE(waitUntil(
      [&] { return curlThrough(mixed, peers.url) == 204 && peers.node.carried(peers.originPort) > byGlobal; }, 10000))
      << "the pick in GLOBAL carries the traffic";
}

// A notice raised from a page shown in a side sheet is drawn above the
// sheet (found on the window's picture), and a tap on it dismisses the
// notice without closing the sheet under it.
TEST_F(SettingsE2eTest, ANoticeFromASideSheetIsDrawnAboveIt) {
  writeDirectProfile(freePort());
  startApp();
  window()->resize(1000, 700);
  openFromHub(QStringLiteral("aboutItem"), QStringLiteral("versionPill"));
  ASSERT_TRUE(popupOpen()) << "the about page is a side sheet on a desktop window";
  QQuickItem* pill = waitForItem(QStringLiteral("versionPill"));
  ASSERT_TRUE(settled(pill));
  for (int i = 0; i < 5; ++i) click(pill);
  EXPECT_TRUE(noticeOnScreen(QStringLiteral("Developer mode is enabled."))) << shownNames().toStdString();
  shoot(QStringLiteral("notice_over_sheet"));

  QQuickItem* card = waitForItem(QStringLiteral("noticeCard"), 0);
  ASSERT_TRUE(card);
  click(card);
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("noticeCard")).isEmpty(); }, 3000));
  EXPECT_TRUE(waitForItem(QStringLiteral("versionPill"), 500)) << "the sheet stays open";
  EXPECT_TRUE(popupOpen());
  closeAll();
}

// The developer page, from the hub's developer row while developer mode is
// on: the sample notice, 1000 numbered log entries (also in the app's log
// file), the busy indicator flipped and back, clearing all data only when
// confirmed, and developer mode switched off removing the hub's row.
TEST_F(SettingsE2eTest, DeveloperPageActions) {
  writeDirectProfile(freePort(), [](Config& config) {
    config.appSetting.developerMode = true;
    config.appSetting.openLogs = true;
  });
  startApp();
  window()->resize(1000, 700);
  openHub();
  clickRow(QStringLiteral("developerItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("developerView"))) << shownNames().toStdString();

  clickRow(QStringLiteral("messageTestItem"));
  EXPECT_TRUE(waitUntil([&] { return told(QStringLiteral("This is a message.")); }, 3000)) << allTold().toStdString();

  clickRow(QStringLiteral("logsTestItem"));
  ASSERT_TRUE(waitUntil([&] { return !appContainer().read(logsProvider()).empty(); }, 3000));
  const std::vector<Log> logs = appContainer().read(logsProvider());
  const std::size_t kept = std::min<std::size_t>(1000, appContainer().globalState().logsCapacity);
  ASSERT_EQ(logs.size(), kept);
  const QRegularExpression line(QStringLiteral("^\\[(\\d+)\\].{20,200}$"));
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const auto match = line.match(QString::fromStdString(logs[i].payload));
    ASSERT_TRUE(match.hasMatch()) << logs[i].payload;
    EXPECT_EQ(match.captured(1).toULongLong(), 1000 - kept + i);
    EXPECT_EQ(logs[i].logLevel, LogLevel::info);
  }
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(dataDir() + QStringLiteral("/logs/app.log")).contains(QByteArrayLiteral("[999]")); },
      5000));

  const bool busy = appContainer().read(loadingProvider());
  clickRow(QStringLiteral("loadTestItem"));
  EXPECT_TRUE(waitUntil([&] { return appContainer().read(loadingProvider()) != busy; }, 3000));
  clickRow(QStringLiteral("loadTestItem"));
  EXPECT_TRUE(waitUntil([&] { return appContainer().read(loadingProvider()) == busy; }, 3000));

  // Clear data: cancelled, nothing changes; confirmed, the built-in defaults.
  clickRow(QStringLiteral("clearDataItem"));
  clickNamed(QStringLiteral("messageCancel"));
  QTest::qWait(500);  // Fixed wait: a clearing that wrongly goes ahead gives no event
  EXPECT_EQ(appContainer().read(profilesProvider()).size(), 1u);
  clickRow(QStringLiteral("clearDataItem"));
  ASSERT_TRUE(waitForText(QStringLiteral("messageText"), QStringLiteral("Are you sure you want to clear all data?")));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([&] { return appContainer().read(profilesProvider()).empty(); }, 3000));
  // The built-in defaults of a deployment without a panel: the pages on.
  EXPECT_EQ(appContainer().read(appSettingProvider()), withPageDefaults(AppSettingProps{}, false, nullptr));
  EXPECT_TRUE(appContainer().read(appSettingProvider()).openProfiles);
  EXPECT_TRUE(
      waitUntil([&] { return saved() && saved()->profiles.empty() && !saved()->appSetting.developerMode; }, 8000));
  EXPECT_FALSE(switchOn(QStringLiteral("developerModeItem")));
  QTest::keyClick(window(), Qt::Key_Escape);
  closeAll();
  openHub();
  EXPECT_TRUE(items(QStringLiteral("developerItem")).isEmpty()) << "the row left with developer mode";
  closeAll();

  // Developer mode switched on and off on the page itself.
  appContainer().update(appSettingProvider(), [](AppSettingProps props) {
    props.developerMode = true;
    return props;
  });
  openHub();
  clickRow(QStringLiteral("developerItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("developerView"))) << shownNames().toStdString();
  clickRow(QStringLiteral("developerModeItem"));
  EXPECT_TRUE(waitUntil([&] { return saved() && !saved()->appSetting.developerMode; }, 8000));
  EXPECT_TRUE(waitForItem(QStringLiteral("developerView"), 500)) << "the page stays open";
  closeAll();
}

// Pictures of the theme, application and developer pages and the theme
// page's dialogs, in light and dark, wide and narrow, English and Korean.
TEST_F(SettingsE2eTest, AppearancePagesPictures) {
  if (qEnvironmentVariable("NORVANE_SCREENSHOT_DIR").isEmpty())
    GTEST_SKIP() << "NORVANE_SCREENSHOT_DIR names no folder";
  writeDirectProfile(freePort(), [](Config& config) { config.appSetting.developerMode = true; });
  startApp();
  for (const char* locale : {"en", "ko"}) {
    appContainer().update(appSettingProvider(), [&](AppSettingProps props) {
      props.locale = locale;
      return props;
    });
    for (const bool dark : {false, true}) {
      setDark(dark);
      for (const int width : {1000, 480}) {
        window()->resize(width, 700);
        QTest::qWait(300);
        const QString name =
            QStringLiteral("%1-%2-%3").arg(locale, dark ? "dark" : "light", width > 600 ? "wide" : "narrow");
        for (const char* page : {"theme", "application", "developer"}) {
          openHub();
          clickRow(QStringLiteral("%1Item").arg(page));
          ASSERT_TRUE(waitForItem(QStringLiteral("%1View").arg(page))) << shownNames().toStdString();
          shoot(QStringLiteral("%1-").arg(page) + name);
          if (QLatin1String(page) == QLatin1String("theme")) {
            clickNamed(QStringLiteral("themeColorAdd"));
            ASSERT_TRUE(waitForItem(QStringLiteral("palettePicker")));
            shoot(QStringLiteral("palette-") + name);
            QTest::keyClick(window(), Qt::Key_Escape);
            clickNamed(QStringLiteral("themeVariantButton"));
            ASSERT_TRUE(waitForItem(QStringLiteral("option")));
            shoot(QStringLiteral("variants-") + name);
            QTest::keyClick(window(), Qt::Key_Escape);
            longPress(waitForItem(QStringLiteral("themeColor_%1").arg(0xFF03A9F4LL)));
            ASSERT_TRUE(waitForItem(QStringLiteral("themeColorDelete")));
            shoot(QStringLiteral("themeDelete-") + name);
            QTest::keyClick(window(), Qt::Key_Escape);
          }
          closeAll();
        }
      }
    }
  }
}

TEST_F(SettingsE2eTest, LanguageRowAndPictures) {
  writeDirectProfile(freePort(), [](Config& config) {
    config.rules = {Rule::fromValue("DOMAIN-SUFFIX,example.test,DIRECT"),
                    Rule::fromValue("IP-CIDR,10.0.0.0/8,REJECT,no-resolve")};
    config.scripts = {Script::create("rename-groups", "const main = (config) => {\n  return config;\n}")};
  });
  startApp();
  for (const bool korean : {false, true}) {
    window()->resize(1000, 700);
    openHub();
    clickRow(QStringLiteral("localeItem"));
    pickOption(QString::fromUtf8(korean ? "한국어" : "English"));
    const char* stored = korean ? "ko" : "en";
    EXPECT_TRUE(waitUntil([&] { return appContainer().read(appSettingProvider()).locale == stored; }, 3000));
    EXPECT_TRUE(waitForText(QStringLiteral("sheetTitle"), QString::fromUtf8(korean ? "도구" : "Tools")))
        << textOf(QStringLiteral("sheetTitle")).toStdString();
    EXPECT_TRUE(waitForText(QStringLiteral("rowSubtitle"), QString::fromUtf8(korean ? "한국어" : "English")));
    closeAll();
    for (const bool dark : {false, true}) {
      setDark(dark);
      for (const int width : {1000, 480}) {
        window()->resize(width, 700);
        QTest::qWait(300);
        const QString name = QStringLiteral("%1-%2-%3")
                                 .arg(korean ? "ko" : "en", dark ? "dark" : "light", width > 600 ? "wide" : "narrow");
        openHub();
        shoot(QStringLiteral("hub-") + name);
        clickRow(QStringLiteral("configItem"));
        ASSERT_TRUE(waitForItem(QStringLiteral("configView"))) << shownNames().toStdString();
        shoot(QStringLiteral("config-") + name);
        clickRow(QStringLiteral("portItem"));
        clickNamed(QStringLiteral("portMoreButton"));
        shoot(QStringLiteral("ports-") + name);
        closeAll();
        openHub();
        clickRow(QStringLiteral("advancedConfigItem"));
        ASSERT_TRUE(waitForItem(QStringLiteral("advancedConfigView"))) << shownNames().toStdString();
        shoot(QStringLiteral("advanced-") + name);
        closeAll();
        for (const char* page : {"network", "dns", "addedRules", "scripts"}) {
          openAdvancedPage(QStringLiteral("%1Item").arg(page), QStringLiteral("%1View").arg(page));
          shoot(QStringLiteral("%1-").arg(page) + name);
          closeAll();
        }
        openAdvancedPage(QStringLiteral("addedRulesItem"), QStringLiteral("addedRulesView"));
        clickText(QStringLiteral("ruleLine"), QStringLiteral("IP-CIDR,10.0.0.0/8,REJECT,no-resolve"));
        ASSERT_TRUE(waitForItem(QStringLiteral("ruleContentField")));
        shoot(QStringLiteral("ruleDialog-") + name);
        closeAll();
        openAdvancedPage(QStringLiteral("scriptsItem"), QStringLiteral("scriptsView"));
        clickNamed(QStringLiteral("scriptWarning"));
        ASSERT_TRUE(waitForItem(QStringLiteral("scriptWarningText")));
        shoot(QStringLiteral("scriptWarning-") + name);
        clickText(QStringLiteral("itemTitle"), QStringLiteral("rename-groups"));
        ASSERT_TRUE(waitForItem(QStringLiteral("scriptCodeArea")));
        shoot(QStringLiteral("scriptEditor-") + name);
        closeAll();
      }
    }
  }
  // Default: no locale stored; the row says so.
  window()->resize(1000, 700);
  openHub();
  clickRow(QStringLiteral("localeItem"));
  pickOption(QString::fromUtf8("기본값"));
  EXPECT_TRUE(waitUntil([&] { return !appContainer().read(appSettingProvider()).locale.has_value(); }, 3000));
  EXPECT_TRUE(waitForText(QStringLiteral("rowSubtitle"), QStringLiteral("Default")));
  closeAll();
}

// A loopback nginx serving the files of `root` on `port` at `rate` bytes a
// second, its access log in the root's "access.log".
static bool startNginx(LoggedPeer& peer, const QString& root, quint16 port, int rate) {
  const QString conf = root + QStringLiteral("/nginx.conf");
  writeFile(conf, QStringLiteral("daemon off;\nmaster_process off;\npid %1/nginx.pid;\nerror_log %1/error.log;\n"
                                 "events {}\nhttp {\n  access_log %1/access.log;\n"
                                 "  client_body_temp_path %1/tmp;\n  proxy_temp_path %1/tmp;\n"
                                 "  fastcgi_temp_path %1/tmp;\n  uwsgi_temp_path %1/tmp;\n  scgi_temp_path %1/tmp;\n"
                                 "  server {\n    listen 127.0.0.1:%2;\n    root %1;\n    limit_rate %3;\n  }\n}\n")
                      .arg(root)
                      .arg(port)
                      .arg(rate)
                      .toUtf8());
  QDir().mkpath(root + QStringLiteral("/tmp"));
  return peer.start(QStringLiteral("nginx"), {QStringLiteral("-c"), conf, QStringLiteral("-p"), root},
                    root + QStringLiteral("/nginx.out"), port);
}

// The resources page against a loopback nginx: the ASN file's address
// edited on the page (a capitalised scheme refused), the file fetched by
// the core from there (the row busy meanwhile, its file line following the
// new copy); a download the core refuses is shown and leaves the copy.
TEST_F(SettingsE2eTest, ResourcesPageUpdatesAGeoFileFromItsAddress) {
  if (QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")}).isEmpty())
    GTEST_SKIP() << "nginx is needed";
  const QString served = dataDir() + QStringLiteral("/served");
  const QString testdata = QStringLiteral(NORVANE_SOURCE_DIR "/core/Harlix/component/mmdb/testdata/");
  QDir().mkpath(served);
  ASSERT_TRUE(QFile::copy(testdata + QStringLiteral("GeoLite2-ASN-Test.mmdb"), served + QStringLiteral("/asn.mmdb")));
  ASSERT_TRUE(writeFile(served + QStringLiteral("/broken.mmdb"), QByteArray(3000, 'x')));
  const QByteArray fresh = readFile(served + QStringLiteral("/asn.mmdb"));
  const QString local = dataDir() + QStringLiteral("/ASN.mmdb");
  ASSERT_TRUE(writeFile(local, readFile(testdata + QStringLiteral("GeoIP2-Country-Test.mmdb"))));
  const quint16 port = freePort();
  LoggedPeer nginx;
  ASSERT_TRUE(startNginx(nginx, served, port, 600)) << nginx.log().toStdString();
  const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(port);

  writeDirectProfile(freePort());
  startApp();
  QStringList titles;
  QObject scope;  // the connection ends with the test
  QObject::connect(AppController::instance(), &AppController::messageRequested, &scope,
                   [&](int, const QString&, const QString& title) { titles << title; });
  window()->resize(1000, 700);
  openFromHub(QStringLiteral("more_resources"), QStringLiteral("resourcesView"));
  ASSERT_TRUE(waitForItem(QStringLiteral("geo_ASN")));
  // The row is drawn anew on every change: looked up each time.
  const auto inRow = [&](const QString& name) -> QQuickItem* {
    const QList<QQuickItem*> rows = items(QStringLiteral("geo_ASN"));
    QList<QQuickItem*> found;
    if (!rows.isEmpty()) collect(rows.first(), name, &found);
    return found.isEmpty() ? nullptr : found.first();
  };
  const auto tapInRow = [&](const QString& name) {
    QQuickItem* item = settledBy([&] { return inRow(name); });  // the sheet has settled
    ASSERT_TRUE(item) << name.toStdString();
    click(item);
  };
  const auto editTo = [&](const QString& url) {
    tapInRow(QStringLiteral("geoEditChip"));
    typeInto(QStringLiteral("inputField"), url);
    clickNamed(QStringLiteral("submitButton"));
  };
  ASSERT_TRUE(inRow(QStringLiteral("geoFileLine")));
  const QString before = inRow(QStringLiteral("geoFileLine"))->property("text").toString();
  EXPECT_TRUE(before.contains(QStringLiteral("KB"))) << before.toStdString();

  // The default address: the dialog offers no reset.
  tapInRow(QStringLiteral("geoEditChip"));
  ASSERT_TRUE(waitForItem(QStringLiteral("inputField")));
  EXPECT_TRUE(items(QStringLiteral("resetButton")).isEmpty());
  closeAll();
  openFromHub(QStringLiteral("more_resources"), QStringLiteral("geo_ASN"));

  // The scheme's case counts: refused in a message titled with the label.
  editTo(base.toUpper() + QStringLiteral("asn.mmdb"));
  EXPECT_TRUE(waitUntil([&] { return told(QStringLiteral("Invalid url")); }, 3000)) << allTold().toStdString();
  EXPECT_TRUE(titles.contains(QStringLiteral("ASN"))) << titles.join(QLatin1Char(',')).toStdString();
  EXPECT_EQ(engine().geoXUrl.asn, GeoXUrl{}.asn);
  closeAll();
  openFromHub(QStringLiteral("more_resources"), QStringLiteral("geo_ASN"));

  editTo(base + QStringLiteral("asn.mmdb"));
  ASSERT_TRUE(
      waitUntil([&] { return engine().geoXUrl.asn == (base + QStringLiteral("asn.mmdb")).toStdString(); }, 3000));
  EXPECT_TRUE(waitForText(QStringLiteral("geoUrl"), base + QStringLiteral("asn.mmdb")));
  EXPECT_EQ(engine().geoXUrl.geoip, GeoXUrl{}.geoip);

  // Sync: a spinner instead of the chip while the core downloads (slowly served).
  tapInRow(QStringLiteral("geoSyncChip"));
  EXPECT_TRUE(
      waitUntil([&] { return inRow(QStringLiteral("geoSpinner")) && !inRow(QStringLiteral("geoSyncChip")); }, 2000));
  ASSERT_TRUE(waitUntil([&] { return readFile(local) == fresh; }, 20000)) << allTold().toStdString();
  EXPECT_TRUE(waitUntil([&] { return inRow(QStringLiteral("geoSyncChip")) != nullptr; }, 5000));
  const auto fileLine = [&] {
    QQuickItem* line = inRow(QStringLiteral("geoFileLine"));
    return line ? line->property("text").toString() : QString();
  };
  EXPECT_TRUE(waitUntil([&] { return fileLine() != before && fileLine().contains(QStringLiteral("KB")); }, 3000))
      << fileLine().toStdString();
  EXPECT_TRUE(readFile(served + QStringLiteral("/access.log")).contains("GET /asn.mmdb"));

  // Another address than the default: reset offered, answering the default.
  tapInRow(QStringLiteral("geoEditChip"));
  clickNamed(QStringLiteral("resetButton"));
  EXPECT_TRUE(waitUntil([&] { return engine().geoXUrl.asn == GeoXUrl{}.asn; }, 3000));

  // A file the core refuses: its message shown, the copy kept.
  messages_.clear();
  editTo(base + QStringLiteral("broken.mmdb"));
  ASSERT_TRUE(waitForText(QStringLiteral("geoUrl"), base + QStringLiteral("broken.mmdb")));
  tapInRow(QStringLiteral("geoSyncChip"));
  EXPECT_TRUE(waitUntil([&] { return told(QStringLiteral("ASN")); }, 20000)) << allTold().toStdString();
  EXPECT_TRUE(readFile(served + QStringLiteral("/access.log")).contains("GET /broken.mmdb"));
  EXPECT_EQ(readFile(local), fresh);
  EXPECT_TRUE(waitUntil([&] { return inRow(QStringLiteral("geoSyncChip")) != nullptr; }, 5000));
  closeAll();
}

// Keys pressed on the X server as a keyboard does (XTEST), after giving the
// window the keyboard; `keys` in xdotool's form ("ctrl+shift+m").
static bool pressOnDisplay(QWindow* window, const QString& keys) {
  QProcess xdotool;
  xdotool.start(QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("xdotool windowfocus --sync %1 && xdotool key %2").arg(window->winId()).arg(keys)});
  return xdotool.waitForFinished(5000) && xdotool.exitCode() == 0;
}

// The hot keys page on the X server: a combination captured from real key
// presses, stored, and then firing its action through the desktop's key
// grab; confirming an action's own combination again keeps it; a key
// without a modifier is refused; a removed binding fires nothing.
TEST_F(SettingsE2eTest, HotKeyCapturedOnThePageFiresItsAction) {
  if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "xdotool is needed";
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs the X server's keyboard";
  writeDirectProfile(freePort());
  startApp();
  window()->resize(1000, 700);
  openFromHub(QStringLiteral("hotKeyItem"), QStringLiteral("hotKeyView"));
  const auto subtitleOf = [&](const QString& row) {
    const QList<QQuickItem*> rows = items(row);
    QList<QQuickItem*> subtitles;
    if (!rows.isEmpty()) collect(rows.first(), QStringLiteral("rowSubtitle"), &subtitles);
    return subtitles.isEmpty() ? QString() : subtitles.first()->property("text").toString();
  };
  EXPECT_EQ(subtitleOf(QStringLiteral("hotKey_mode")), QStringLiteral("No HotKey"));
  const auto bindingOf = [](HotAction action) {
    for (const HotKeyAction& b : appContainer().read(hotKeyActionsProvider()))
      if (b.action == action) return std::optional<HotKeyAction>(b);
    return std::optional<HotKeyAction>();
  };

  clickRow(QStringLiteral("hotKey_mode"));
  ASSERT_TRUE(waitForItem(QStringLiteral("hotKeyCapture"))) << shownNames().toStdString();
  EXPECT_TRUE(waitForItem(QStringLiteral("hotKeyPrompt"), 1000));
  ASSERT_TRUE(pressOnDisplay(window(), QStringLiteral("ctrl+shift+m")));
  EXPECT_TRUE(waitForText(QStringLiteral("keyLabel"), QStringLiteral("M"))) << shownNames().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("keyLabel"), QStringLiteral("CTRL")));
  clickNamed(QStringLiteral("hotKeyConfirm"));
  ASSERT_TRUE(waitUntil([&] { return bindingOf(HotAction::mode).has_value(); }, 3000)) << allTold().toStdString();
  EXPECT_EQ(bindingOf(HotAction::mode)->key, 0x70010);
  EXPECT_EQ(bindingOf(HotAction::mode)->modifiers,
            (std::set<KeyboardModifier>{KeyboardModifier::control, KeyboardModifier::shift}));
  EXPECT_TRUE(
      waitUntil([&] { return subtitleOf(QStringLiteral("hotKey_mode")) == QStringLiteral("CTRL SHIFT+M"); }, 3000))
      << subtitleOf(QStringLiteral("hotKey_mode")).toStdString();

  // The combination pressed anywhere switches the mode.
  const Mode before = engine().mode;
  EXPECT_TRUE(waitUntil(
      [&] {
        pressOnDisplay(window(), QStringLiteral("ctrl+shift+m"));
        return waitUntil([&] { return engine().mode != before; }, 1000);
      },
      8000))
      << allTold().toStdString();

  // Its own combination confirmed again: no conflict, kept.
  messages_.clear();
  clickRow(QStringLiteral("hotKey_mode"));
  EXPECT_TRUE(waitForText(QStringLiteral("keyLabel"), QStringLiteral("M")));
  clickNamed(QStringLiteral("hotKeyConfirm"));
  QTest::qWait(800);  // Fixed wait: a conflict wrongly told gives no event to wait for
  EXPECT_FALSE(told(QStringLiteral("Hotkey conflict"))) << allTold().toStdString();
  EXPECT_EQ(bindingOf(HotAction::mode)->key, 0x70010);

  // A key without a modifier is refused.
  clickRow(QStringLiteral("hotKey_view"));
  ASSERT_TRUE(waitForItem(QStringLiteral("hotKeyCapture")));
  ASSERT_TRUE(pressOnDisplay(window(), QStringLiteral("k")));
  EXPECT_TRUE(waitForText(QStringLiteral("keyLabel"), QStringLiteral("K")));
  clickNamed(QStringLiteral("hotKeyConfirm"));
  EXPECT_TRUE(waitUntil([&] { return told(QStringLiteral("Please enter the correct hotkey")); }, 3000))
      << allTold().toStdString();
  EXPECT_FALSE(bindingOf(HotAction::view).has_value());
  closeAll();

  // Removed: the row says so and the keys do nothing.
  openFromHub(QStringLiteral("hotKeyItem"), QStringLiteral("hotKeyView"));
  clickRow(QStringLiteral("hotKey_mode"));
  clickNamed(QStringLiteral("hotKeyRemove"));
  EXPECT_TRUE(
      waitUntil([&] { return subtitleOf(QStringLiteral("hotKey_mode")) == QStringLiteral("No HotKey"); }, 3000));
  EXPECT_FALSE(bindingOf(HotAction::mode)->key.has_value());
  QTest::qWait(500);  // Fixed wait: the display server lets the key go, which the app hears nothing of
  const Mode kept = engine().mode;
  pressOnDisplay(window(), QStringLiteral("ctrl+shift+m"));
  QTest::qWait(1000);  // Fixed wait: a mode change that wrongly comes gives no event
  EXPECT_EQ(engine().mode, kept);
  closeAll();
}

// Pictures of the resources, hot keys (with its recorder) and about pages in
// light and dark, wide and narrow, English and Korean.
TEST_F(SettingsE2eTest, ResourcesHotKeysAndAboutPictures) {
  if (qEnvironmentVariable("NORVANE_SCREENSHOT_DIR").isEmpty()) GTEST_SKIP() << "no NORVANE_SCREENSHOT_DIR";
  writeDirectProfile(freePort(), [](Config& config) {
    HotKeyAction binding;
    binding.action = HotAction::mode;
    binding.key = 0x70010;
    binding.modifiers = {KeyboardModifier::control, KeyboardModifier::shift};
    config.hotKeyActions = {binding};
  });
  ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/ASN.mmdb"), QByteArray(4096, 'x')));
  startApp();
  for (const char* locale : {"en", "ko"}) {
    AppSettingProps props = appContainer().read(appSettingProvider());
    props.locale = locale;
    appContainer().set(appSettingProvider(), props);
    for (const bool dark : {false, true}) {
      setDark(dark);
      for (const int width : {1000, 480}) {
        window()->resize(width, 700);
        QTest::qWait(300);
        const QString name = QStringLiteral("%1-%2-%3")
                                 .arg(QLatin1String(locale), dark ? "dark" : "light", width > 600 ? "wide" : "narrow");
        openFromHub(QStringLiteral("more_resources"), QStringLiteral("resourcesView"));
        shoot(QStringLiteral("resources-") + name);
        clickNamed(QStringLiteral("geoEditChip"));
        ASSERT_TRUE(waitForItem(QStringLiteral("inputField")));
        shoot(QStringLiteral("geoUrlDialog-") + name);
        closeAll();
        openFromHub(QStringLiteral("hotKeyItem"), QStringLiteral("hotKeyView"));
        shoot(QStringLiteral("hotKeys-") + name);
        clickRow(QStringLiteral("hotKey_mode"));
        ASSERT_TRUE(waitForItem(QStringLiteral("hotKeyCapture")));
        shoot(QStringLiteral("hotKeyRecorder-") + name);
        // The recorder takes every key, Escape too: a press beside it dismisses it.
        QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(5, 5));
        ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("hotKeyCapture")).isEmpty(); }, 3000));
        closeAll();
        openFromHub(QStringLiteral("aboutItem"), QStringLiteral("aboutView"));
        shoot(QStringLiteral("about-") + name);
        closeAll();
      }
    }
  }
}

}  // namespace
}  // namespace norvane
