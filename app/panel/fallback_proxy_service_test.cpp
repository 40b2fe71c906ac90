// The fallback engine service over the real NorvaneCore: its listener
// carries requests through the share link's Shadowsocks server, and the
// user's engine configuration file comes back byte for byte (and loaded)
// after the run and after every failed start.
#include "app/panel/fallback_proxy_service.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "app/panel/core_fallback_fixture.h"
#include "app/panel/country_database.h"
#include "app/panel/proxy_link_parser.h"

namespace norvane::panel {
namespace {

namespace peers = ::norvane::testing;
using peers::accepts;
using peers::curlThrough;
using peers::freePort;

// A configuration the core takes, with bytes a rewrite would not keep: CRLF
// line ends, comments, no final line break.
QByteArray userConfiguration(quint16 port) {
  return QStringLiteral(
             "# the user's own set-up\r\nmixed-port: %1\r\nmode: rule   # kept\r\nrules:\r\n"
             "  - MATCH,DIRECT\r\n# no final line break")
      .arg(port)
      .toUtf8();
}

// Each test gets its own rig, made in SetUp, and borrows the service through a plain pointer to
// what makeFallback returned, so nothing here deletes it. Members go in reverse order of
// declaration: webServer is destroyed before rig, whose folder it serves.
class FallbackServiceOnCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. The tests count on that: they
    // dereference link and fallback without a check of their own.
    if (const QString why = rig.start(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    link = rig.startShadowsocks();
    if (!link) GTEST_SKIP() << "ss-server (shadowsocks-libev) is needed";
    fallbackPort = freePort();
    fallback = &rig.makeFallback(fallbackPort);
  }
  // The user's configuration written and loaded, its listener running.
  void runUserConfiguration() {
    userPort = freePort();
    ASSERT_TRUE(writeFileAtomically(rig.paths->configFilePath(), userConfiguration(userPort)));
    ASSERT_EQ(QCoro::waitFor(rig.core->setupConfig(SetupParams{{}, "http://127.0.0.1:9/"})), "");
    ASSERT_TRUE(QCoro::waitFor(rig.core->startListener()));
    ASSERT_TRUE(peers::waitUntil([&] { return accepts(userPort); }));
    // Counting starts after the helper's own load, so a test can read setups as what the fallback
    // caused. The failed-start test relies on this when it expects exactly 0.
    rig.setups = 0;
  }
  // Blocks until the coroutine is done while the event loop keeps running, so the tests read as
  // plain sequential code.
  bool init(QStringList links) { return QCoro::waitFor(fallback->init(std::move(links))); }
  QString web() {
    // Port 0 means the server has not been started. The first call starts it and waits for it;
    // later calls in the same test return the same address, so two requests can be compared with
    // nothing changed on the web side.
    if (!webPort) {
      webPort = freePort();
      webServer.start(
          QStringLiteral("/usr/bin/python3"),
          {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(webPort), QStringLiteral("--bind"),
           QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), rig.dir.path()});
      peers::waitUntil([&] { return accepts(webPort); }, 10000);
    }
    return QStringLiteral("http://127.0.0.1:%1/").arg(webPort);
  }

  CoreFallbackRig rig;
  std::optional<std::string> link;
  quint16 fallbackPort = 0;
  quint16 userPort = 0;
  quint16 webPort = 0;
  peers::Peer webServer;
  CoreFallbackProxyService* fallback = nullptr;
};

// Follows one whole run: user's set-up, fallback, stop, user's set-up again. Both the file and
// what the core has loaded are checked, since either could be restored without the other.
TEST_F(FallbackServiceOnCore, ItsListenerCarriesRequestsAndTheUserConfigurationComesBackByteForByte) {
  runUserConfiguration();
  const QByteArray before = rig.configBytes();
  // The link is padded with blanks and a line break and followed by a blank entry; init has to
  // strip the first and ignore the second to succeed.
  ASSERT_TRUE(init({"  " + QString::fromStdString(*link) + "\n", "   "}));
  EXPECT_TRUE(fallback->active());
  EXPECT_TRUE(fallback->hasLinks());
  EXPECT_EQ(rig.lastSetupClears, 1);
  const QByteArray during = rig.configBytes();
  // The file in place is now the fallback's: it opens with the fallback's port and a bare line
  // feed, where the user's opens with a comment.
  EXPECT_TRUE(during.startsWith(QStringLiteral("mixed-port: %1\n").arg(fallbackPort).toUtf8())) << during.constData();
  EXPECT_TRUE(during.contains("MATCH,FallbackAuto"));
  ASSERT_TRUE(peers::waitUntil([&] { return accepts(fallbackPort); }));
  EXPECT_EQ(curlThrough(fallbackPort, web()), 200);
  // The request went through the Shadowsocks server.
  rig.ss.reset();
  // The web server still runs and the address is the same, so only the lost Shadowsocks server can
  // make this fail. Had the engine gone direct, the answer would still be 200.
  EXPECT_NE(curlThrough(fallbackPort, web()), 200);

  QCoro::waitFor(fallback->stopAndRestore());
  EXPECT_FALSE(fallback->active());
  EXPECT_EQ(rig.configBytes(), before);
  EXPECT_EQ(rig.listenerStops, 1);
  EXPECT_FALSE(accepts(fallbackPort));
  // The core was given the app's own set-up again.
  ASSERT_TRUE(rig.lastSetup);
  // The helper loaded the user's file with a test address ending in "/", the app's own set-up ends
  // in "/app". The suffix therefore tells the restoring load from the one the test made itself.
  EXPECT_EQ(rig.lastSetup->testUrl, "http://127.0.0.1:9/app");
  // Equal bytes on disk do not show what the core holds. Starting the listener does: userPort
  // opens and fallbackPort stays shut.
  ASSERT_TRUE(QCoro::waitFor(rig.core->startListener()));
  EXPECT_TRUE(peers::waitUntil([&] { return accepts(userPort); }));
  EXPECT_FALSE(accepts(fallbackPort));
}

TEST_F(FallbackServiceOnCore, TheSameLinksWhileActiveSendNothingAndAnotherOrderStartsAgain) {
  // Nothing has to answer at this address. The entry only needs to parse, so that the list has two
  // links whose order can be swapped.
  const QString second = "trojan://secret@127.0.0.1:9#second";
  ASSERT_TRUE(init({QString::fromStdString(*link), second}));
  const int setups = rig.setups;
  // Extra blanks and an empty entry leave the same two links in the same order, so init reports
  // success without another set-up or a listener stop.
  ASSERT_TRUE(init({" " + QString::fromStdString(*link), second + " ", ""}));
  EXPECT_EQ(rig.setups, setups);
  EXPECT_EQ(rig.listenerStops, 0);

  // The lists are compared as sequences, not as sets: the same two links swapped count as a
  // change. The running listener is stopped once and the new configuration is loaded.
  ASSERT_TRUE(init({second, QString::fromStdString(*link)}));
  EXPECT_EQ(rig.listenerStops, 1);
  EXPECT_GT(rig.setups, setups);
  EXPECT_TRUE(fallback->active());
  EXPECT_TRUE(peers::waitUntil([&] { return accepts(fallbackPort); }));
}

TEST_F(FallbackServiceOnCore, AFailedStartLeavesTheUserConfigurationInPlaceAndLoaded) {
  // A Shadowsocks entry with a cipher the engine does not know: it refuses it.
  const QString refused = "ss://" + QByteArray("no-such-cipher:pw").toBase64() + "@127.0.0.1:1#bad";
  // reachesCore picks the check at the end of the loop: true expects the user's file to have been
  // loaded again, false expects no set-up at all. beforeListener, when set, runs just ahead of the
  // listener start.
  struct Case {
    const char* name;
    std::optional<QStringList> links;  // none: the Shadowsocks server's link
    bool reachesCore;
    std::function<void()> beforeListener;
  };
  // The cases fail at successive stages: parsing the links, loading the configuration, starting
  // the listener. Each stage leaves more to undo, yet the result for the user must be the same.
  const std::vector<Case> cases = {
      {"no link gives a proxy", QStringList{"not a link", "vmess://%%%", " "}, false, {}},
      {"the core refuses the configuration", QStringList{refused}, true, {}},
      {"the core dies before its listener starts", std::nullopt, true,
       [] { ASSERT_TRUE(CoreFallbackRig::killCore()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runUserConfiguration();
    const QByteArray before = rig.configBytes();
    // Emptied in each round, so a set-up seen afterwards belongs to this case and is not left over
    // from the one before.
    rig.lastSetup.reset();
    rig.beforeStartListener = c.beforeListener;
    const QStringList links = c.links.value_or(QStringList{QString::fromStdString(*link)});
    EXPECT_FALSE(init(links));
    // Cleared at once, so that this case's hook cannot act on a later listener start.
    rig.beforeStartListener = {};
    EXPECT_FALSE(fallback->active());
    EXPECT_EQ(rig.configBytes(), before);
    EXPECT_FALSE(accepts(fallbackPort));
    if (c.reachesCore) {
      // Loaded again with the app's own set-up.
      ASSERT_TRUE(rig.lastSetup);
      EXPECT_EQ(rig.lastSetup->testUrl, "http://127.0.0.1:9/app");
    } else {
      // With no usable proxy the attempt ends before the core is involved, so the count is still
      // the 0 that runUserConfiguration left.
      EXPECT_EQ(rig.setups, 0);
    }
  }
}

// A failed init does not keep the earlier run going. The file must return to the user's bytes from
// before the first init, not to the first fallback's configuration.
TEST_F(FallbackServiceOnCore, ActiveThenUnusableLinksStopTheRunAndRestore) {
  runUserConfiguration();
  const QByteArray before = rig.configBytes();
  ASSERT_TRUE(init({QString::fromStdString(*link)}));
  EXPECT_FALSE(init({"not a link"}));
  EXPECT_FALSE(fallback->active());
  EXPECT_EQ(rig.listenerStops, 1);
  EXPECT_EQ(rig.configBytes(), before);
  EXPECT_FALSE(accepts(fallbackPort));
}

TEST_F(FallbackServiceOnCore, WithoutAConfigurationBeforeTheStopDeletesTheFallbacksFileAndLoadsNothing) {
  ASSERT_FALSE(QFile::exists(rig.paths->configFilePath()));
  ASSERT_TRUE(init({QString::fromStdString(*link)}));
  ASSERT_TRUE(QFile::exists(rig.paths->configFilePath()));
  // Taken after init, whose own load is thus left out; an equal count later means the stop loaded
  // nothing.
  const int setups = rig.setups;
  QCoro::waitFor(fallback->stopAndRestore());
  // The state to restore was "no file", so the fallback's file has to be gone, not left behind
  // empty.
  EXPECT_FALSE(QFile::exists(rig.paths->configFilePath()));
  EXPECT_EQ(rig.setups, setups);
  EXPECT_FALSE(accepts(fallbackPort));
}

TEST_F(FallbackServiceOnCore, MarkStoppedLeavesFileAndCoreAloneAndReinitStartsTheSameLinksAgain) {
  // No links have been given yet, so there is nothing to start again and the result is false.
  EXPECT_FALSE(QCoro::waitFor(fallback->reinit()));
  runUserConfiguration();
  const QByteArray before = rig.configBytes();
  ASSERT_TRUE(init({QString::fromStdString(*link)}));
  const QByteArray fallbackFile = rig.configBytes();
  // Only the active state changes: the links stay for reinit, and neither the file nor the
  // listener is touched.
  fallback->markStopped();
  EXPECT_FALSE(fallback->active());
  EXPECT_TRUE(fallback->hasLinks());
  EXPECT_EQ(rig.configBytes(), fallbackFile);
  EXPECT_EQ(rig.listenerStops, 0);
  // A stop now has nothing of its own to undo.
  QCoro::waitFor(fallback->stopAndRestore());
  EXPECT_EQ(rig.configBytes(), fallbackFile);

  // The app writes its own configuration; a later fallback keeps that one.
  ASSERT_TRUE(writeFileAtomically(rig.paths->configFilePath(), before));
  ASSERT_TRUE(QCoro::waitFor(fallback->reinit()));
  // The same links and port give the same bytes again, so the generated configuration holds
  // nothing that varies between runs.
  EXPECT_EQ(rig.configBytes(), fallbackFile);
  QCoro::waitFor(fallback->stopAndRestore());
  // The second start took its own copy of the file it found; the stop brings back what the app
  // wrote after markStopped.
  EXPECT_EQ(rig.configBytes(), before);
}

// With or without a country database in the engine's folder (a build
// without one ships an empty file): the fallback starts and carries
// requests, and asks for the DNS country filter only when the database is
// there, so the engine never has to download one first.
class FallbackCountryFilter : public ::testing::TestWithParam<bool> {};

TEST_P(FallbackCountryFilter, TheFallbackStartsAndAsksForTheCountryFilterOnlyWithADatabase) {
  CoreFallbackRig rig;
  // Set before start(), so that the rig is started with the database state under test.
  rig.countryDatabase = GetParam();
  if (const QString why = rig.start(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  const std::optional<std::string> link = rig.startShadowsocks();
  if (!link) GTEST_SKIP() << "ss-server (shadowsocks-libev) is needed";
  const quint16 port = freePort();
  CoreFallbackProxyService& fallback = rig.makeFallback(port);
  ASSERT_TRUE(QCoro::waitFor(fallback.init({QString::fromStdString(*link)})));
  const YAML::Node written = YAML::Load(rig.configBytes().toStdString());
  // The switch follows the parameter, while the country code below is written in both cases.
  EXPECT_EQ(written["dns"]["fallback-filter"]["geoip"].as<bool>(), GetParam());
  EXPECT_EQ(written["dns"]["fallback-filter"]["geoip-code"].as<std::string>(), "CN");
  ASSERT_TRUE(peers::waitUntil([&] { return accepts(port); }));
  peers::Peer web;
  const quint16 webPort = freePort();
  web.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(webPort), QStringLiteral("--bind"),
             QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), rig.dir.path()});
  ASSERT_TRUE(peers::waitUntil([&] { return accepts(webPort); }, 10000));
  const QString page = QStringLiteral("http://127.0.0.1:%1/").arg(webPort);
  EXPECT_EQ(curlThrough(port, page), 200);
  rig.ss.reset();  // the request went through the Shadowsocks server
  EXPECT_NE(curlThrough(port, page), 200);
  QCoro::waitFor(fallback.stopAndRestore());
}

INSTANTIATE_TEST_SUITE_P(Database, FallbackCountryFilter, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Present" : "EmptyFile"; });

// Which file the engine would read, and whether it opens.
TEST(CountryDatabase, TheEnginesFileIsFoundInAnyLetterCaseAndOnlyARealDatabaseOpens) {
  // Finding and opening are separate results: a file can be the one the engine would read and
  // still not open as a database.
  struct Case {
    const char* why;
    std::vector<std::pair<const char*, QByteArray>> files;
    const char* found;  // empty: none
    bool opens;
  };
  QFile real(QStringLiteral(NORVANE_TEST_COUNTRY_DB));
  ASSERT_TRUE(real.open(QIODevice::ReadOnly));
  const QByteArray database = real.readAll();
  // In the last case "Country.mmdb" sorts before "geoip.harlixdb" and is empty. It is still the
  // one reported and nothing opens, although a good database lies beside it: there is no falling
  // through to the next file.
  const std::vector<Case> cases = {
      {"no file", {{"GEOSITE.dat", "x"}}, "", false},
      {"the app's name, another case", {{"GEOIP.harlixdb", database}}, "GEOIP.harlixdb", true},
      {"the empty file a build ships", {{"GEOIP.harlixdb", {}}}, "GEOIP.harlixdb", false},
      {"not a database", {{"geoip.db", "not a database"}}, "geoip.db", false},
      {"the first in name order wins", {{"geoip.harlixdb", database}, {"Country.mmdb", {}}}, "Country.mmdb", false},
  };
  for (const Case& c : cases) {
    QTemporaryDir home;
    for (const auto& [name, bytes] : c.files) ASSERT_TRUE(writeFileAtomically(home.filePath(name), bytes));
    const QString expected = *c.found ? home.filePath(QString::fromLatin1(c.found)) : QString();
    EXPECT_EQ(countryDatabasePath(home.path()), expected) << c.why;
    EXPECT_EQ(countryDatabaseOpens(home.path()), c.opens) << c.why;
  }
}

TEST(FallbackConfig, FixedKeysInOrderAndEveryProxyInTheGroupUnderADistinctName) {
  // Building the configuration needs no core, so the service gets empty dependencies and default
  // settings; the port 17890 checked below comes from those defaults.
  CoreFallbackProxyService service({}, FallbackSettings{});
  const auto proxies = ProxyLinkParser::parseAll(
      {"trojan://a@127.0.0.1:1#same", "trojan://b@127.0.0.1:2#same", "trojan://c@127.0.0.1:3#other"});
  const Json config = service.buildFallbackConfig(proxies, true);
  std::vector<std::string> keys;
  // Keys are collected as they are iterated. The expected order is not alphabetical, so a JSON
  // type that sorts its keys would fail here.
  for (const auto& [key, value] : config.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mixed-port", "port", "socks-port", "allow-lan", "mode", "log-level",
                                            "ipv6", "unified-delay", "tcp-concurrent", "tun", "dns", "proxies",
                                            "proxy-groups", "rules"}));
  EXPECT_EQ(config["mixed-port"], 17890);
  EXPECT_EQ(config["dns"]["nameserver"].size(), 3u);
  EXPECT_EQ(config["dns"]["fallback"].size(), 2u);
  const Json& group = config["proxy-groups"][0];
  EXPECT_EQ(group["name"], "FallbackAuto");
  EXPECT_EQ(group["type"], "url-test");
  // The second "same" becomes "same-2", while "other" keeps its name. The group refers to proxies
  // by name, so the entry in "proxies" has to carry the new name too, as checked next.
  EXPECT_EQ(group["proxies"], Json::array({"same", "same-2", "other"}));
  EXPECT_EQ(config["proxies"][1]["name"], "same-2");
  EXPECT_EQ(config["rules"], Json::array({"MATCH,FallbackAuto"}));
}

}  // namespace
}  // namespace norvane::panel
