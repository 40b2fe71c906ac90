// The settings hub and its pages in the real Norvane with the real
// NorvaneCore: every change made through a page's controls, as a user
// makes it, checked where it lands (the saved settings, the engine's
// configuration file, the listeners on the wire); refused values keep the
// old one. Pictures of the pages in light and dark, wide and narrow,
// English and Korean when NORVANE_SCREENSHOT_DIR names a folder.
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "app/models/preferences.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::AppFixture;
using testing::freePort;
using testing::LoggedPeer;
using testing::readFile;
using testing::waitUntil;
using testing::writeFile;

class SettingsE2eTest : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"python3"}; }

  // One local profile whose traffic goes straight out, current, on `mixed`.
  void writeDirectProfile(quint16 mixed) {
    ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"),
                          "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n"));
    writeSettings([&](Config& config) {
      makeProfilePCurrent(config, mixed);
      config.themeProps.themeMode = ThemeMode::light;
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
  // Closes every sheet and dialog, and every page pushed over the shell.
  void closeAll() {
    for (int i = 0; i < 4 && popupOpen(); ++i) {
      QTest::keyClick(window(), Qt::Key_Escape);
      waitUntil([&] { return false; }, 400);
    }
    if (QQuickItem* root = waitForItem(QStringLiteral("rootNavigator"), 1000))
      QMetaObject::invokeMethod(root, "popToFirst");
    waitUntil([&] { return false; }, 500);
  }
  // Scrolls the list holding the named row until the row is in the window, then clicks it.
  void clickRow(const QString& name) {
    QQuickItem* row = waitForItem(name);
    ASSERT_TRUE(row) << name.toStdString() << "; shown: " << shownNames().toStdString();
    for (QQuickItem* up = row->parentItem(); up; up = up->parentItem()) {
      if (!up->inherits("QQuickFlickable")) continue;
      const qreal top = row->mapToItem(up->property("contentItem").value<QQuickItem*>(), QPointF()).y();
      const qreal room = std::max<qreal>(0, up->property("contentHeight").toReal() - up->height());
      up->setProperty("contentY", std::clamp<qreal>(top - up->height() / 3, 0, room));
      break;
    }
    clickNamed(name);
  }
  // Replaces the text of the named field (the kit's text field) as typed.
  void typeInto(const QString& field, const QString& text) {
    QQuickItem* holder = waitForItem(field);
    ASSERT_TRUE(holder) << field.toStdString() << "; shown: " << shownNames().toStdString();
    QList<QQuickItem*> inputs;
    collect(holder, QStringLiteral("input"), &inputs);
    ASSERT_FALSE(inputs.isEmpty());
    QQuickItem* input = inputs.first();
    // A field that has just appeared (the "more" ports slide in) may take a
    // click before it can take focus, and the keys would go elsewhere: click
    // again until it has it.
    ASSERT_TRUE(waitUntil(
        [&] {
          if (input->hasActiveFocus()) return true;
          click(input);
          return false;
        },
        3000))
        << field.toStdString() << " never took focus";
    input->setProperty("text", QString());
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
    ASSERT_TRUE(waitUntil([&] { return input->property("text").toString() == text; }, 3000))
        << field.toStdString() << " holds \"" << input->property("text").toString().toStdString() << "\"";
  }
  QString errorUnder(const QString& field) const {
    const QList<QQuickItem*> holders = items(field);
    if (holders.isEmpty()) return {};
    QList<QQuickItem*> errors;
    collect(holders.first(), QStringLiteral("errorText"), &errors);
    return errors.isEmpty() ? QString() : errors.first()->property("text").toString();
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
  // Picks the option shown as `text` in the open options dialog.
  void pickOption(const QString& text) {
    QQuickItem* option = waitForText(QStringLiteral("option"), text);
    ASSERT_TRUE(option) << text.toStdString() << "; shown: " << shownNames().toStdString();
    QTest::qWait(300);
    click(option);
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
    QTest::qWait(500);  // the editor's arrival
    const QList<QQuickItem*> boxes = items(QStringLiteral("itemCheckBox"));
    if (!boxes.isEmpty()) {
      click(boxes.first());
      QTest::qWait(200);
      // "Select all" clears a selection that already holds every entry.
      if (boxes.size() > 1) clickNamed(QStringLiteral("addOrSelectAllButton"));
      clickNamed(QStringLiteral("deleteButton"));
    }
    for (const QString& entry : entries) {
      clickNamed(QStringLiteral("addOrSelectAllButton"));
      typeInto(QStringLiteral("valueField"), entry);
      clickNamed(QStringLiteral("confirmButton"));
      QTest::qWait(300);
    }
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
  EXPECT_EQ(errorUnder(QStringLiteral("mixedPortField")), QStringLiteral("Mixed port must be between 1024 and 49151"));
  typeInto(QStringLiteral("mixedPortField"), QStringLiteral("8o8o"));
  EXPECT_EQ(errorUnder(QStringLiteral("mixedPortField")), QStringLiteral("Mixed port must be a number"));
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
  // The extra listeners take effect with the next set-up: "Append system DNS" sets up again.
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

  // Keep-alive interval: letters refused, a number (even negative) written.
  clickRow(QStringLiteral("keepAliveIntervalItem"));
  typeInto(QStringLiteral("inputField"), QStringLiteral("ten"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Interval must be a number"));
  EXPECT_EQ(engine().keepAliveInterval, 30);
  typeInto(QStringLiteral("inputField"), QStringLiteral("-5"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_TRUE(waitUntil([&] { return engine().keepAliveInterval == -5; }, 3000));
  // Its reset button answers 30 without the check.
  clickRow(QStringLiteral("keepAliveIntervalItem"));
  clickNamed(QStringLiteral("resetButton"));
  EXPECT_TRUE(waitUntil([&] { return engine().keepAliveInterval == 30; }, 3000));

  // Test URL: the scheme's case counts; an ftp address passes.
  clickRow(QStringLiteral("testUrlItem"));
  typeInto(QStringLiteral("inputField"), QStringLiteral("HTTP://127.0.0.1/x"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Test URL must be a url"));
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
  QTest::qWait(400);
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
  openHub();
  clickRow(QStringLiteral("networkItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("networkView"))) << shownNames().toStdString();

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
  openHub();
  clickRow(QStringLiteral("dnsItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("dnsView"))) << shownNames().toStdString();

  // The listen address: empty refused with the row's message, then a new one.
  clickRow(QStringLiteral("listenItem"));
  typeInto(QStringLiteral("inputField"), QString());
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Listen cannot be empty"));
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
  QTest::qWait(1500);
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

// The language row: the choice is stored and the hub reads in that language
// at once; Default stores no locale. Pictures of the hub, the basic
// configuration page, the port dialog, the network and DNS pages in light and dark, wide and
// narrow, English and Korean.
TEST_F(SettingsE2eTest, LanguageRowAndPictures) {
  writeDirectProfile(freePort());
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
        for (const char* page : {"network", "dns"}) {
          openHub();
          clickRow(QStringLiteral("%1Item").arg(page));
          ASSERT_TRUE(waitForItem(QStringLiteral("%1View").arg(page))) << shownNames().toStdString();
          shoot(QStringLiteral("%1-").arg(page) + name);
          closeAll();
        }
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

}  // namespace
}  // namespace norvane
