// The program against panels that serve the subscription in ways a plain
// panel does not: enciphered for this client (the "zph2" envelope with its
// header), and a panel that only the configuration's fallback links reach
// (it lives in a network namespace of the test's own). Each ends the way a
// user does: the subscription's node on the proxies page, the run started,
// a page fetched through the node (seen at the Shadowsocks server).
#include <gtest/gtest.h>

#include <QTcpSocket>

#include "app/panel/subscribe_decryptor.h"
#include "tests/app_e2e/panel_app_fixture.h"

namespace norvane::testing {
namespace {

// The test panel's subscription key and label, the program's for this test.
constexpr const char* kMasterKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kKdfLabel = "zph2-subscribe-key-2|";

panel::SubscribeKeys testKeys() {
  panel::SubscribeKeys keys;
  keys.masterKeys = panel::SubscribeKeys::parseMasterKeys(std::string("2026-04=") + kMasterKey);
  keys.kdfLabel = kKdfLabel;
  return keys;
}

int run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(program, arguments);
  if (!process.waitForStarted(5000) || !process.waitForFinished(10000)) return -1;
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool acceptsAt(const QString& host, quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(host, port);
  return socket.waitForConnected(500);
}

// The user signs in with a subscription whose one node is a Shadowsocks
// server on loopback.
class PanelSubscriptionE2e : public AuthE2e {
 protected:
  std::vector<const char*> needs() const override { return {"curl", "python3", "ss-server"}; }
  void SetUp() override {
    AuthE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(node.startShadowsocks(nodePort, homeRoot() + QStringLiteral("/node.log")));
    ASSERT_TRUE(origin.start(QStringLiteral("python3"), {QStringLiteral(NORVANE_LOOPBACK_PEER), QStringLiteral("0")}));
    originPort = origin.firstLineNumber();
    ASSERT_GT(originPort, 0);
    const QString profile = QStringLiteral(
                                "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nmode: rule\n"
                                "proxies:\n  - {name: Node, type: ss, server: 127.0.0.1, port: %1, "
                                "cipher: chacha20-ietf-poly1305, password: node-pass}\n"
                                "proxy-groups:\n  - {name: Sel, type: select, proxies: [Node]}\n"
                                "rules:\n  - MATCH,Sel\n")
                                .arg(nodePort);
    server.control({{"panel", {{"profile", profile.toStdString()}}}});
  }
  void adjust(Config& config) override { config.patchTravineConfig.mixedPort = mixed; }

  std::optional<Profile> managedProfile() const {
    for (const Profile& profile : appContainer().read(profilesProvider())) {
      if (QString::fromStdString(profile.url).contains(QStringLiteral("token=sub-token-1"))) return profile;
    }
    return std::nullopt;
  }
  QByteArray profileFile(const Profile& profile) const {
    return readFile(dataDir() + QStringLiteral("/profiles/") + QString::fromStdString(profile.id) +
                    QStringLiteral(".yaml"));
  }
  // Signed in, the managed profile holds the node: its name on the proxies
  // page, the run started, a page fetched through it.
  void signInAndBrowseThroughTheNode() {
    start();
    waitForLoginReady();
    signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
    ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 20000)) << allTold().toStdString();
    std::optional<Profile> managed;
    ASSERT_TRUE(
        waitUntil([&] { return (managed = managedProfile()) && profileFile(*managed).contains("Node"); }, 20000))
        << allTold().toStdString();
    EXPECT_FALSE(told(QStringLiteral("holds no proxies"))) << allTold().toStdString();
    EXPECT_FALSE(told(QStringLiteral("import failed"))) << allTold().toStdString();
    EXPECT_EQ(appContainer().read(currentProfileIdProvider()), managed->id);

    showPage(QStringLiteral("railEntry_proxies"), PageLabel::proxies);
    QQuickItem* name = waitForText(QStringLiteral("proxyName"), QStringLiteral("Node"), 20000);
    ASSERT_TRUE(name) << shownNames().toStdString();
    const QRectF inWindow = name->mapRectToScene(QRectF(0, 0, name->width(), name->height()));
    EXPECT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(inWindow.center()));
    EXPECT_FALSE(window()->grabWindow().isNull());

    showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
    clickNamed(QStringLiteral("startTapArea"));
    ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 20000))
        << allTold().toStdString();
    const QString page = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(originPort);
    EXPECT_TRUE(waitUntil([&] { return curlThrough(mixed, page) == 204; }, 10000));
    EXPECT_TRUE(node.log().contains(QStringLiteral("127.0.0.1:%1").arg(originPort)))
        << "the node carried it: " << node.log().toStdString();
  }

  quint16 mixed = freePort();
  quint16 nodePort = freePort();
  LoggedPeer node;
  Peer origin;
  int originPort = 0;
};

class EncipheredSubscriptionE2e : public PanelSubscriptionE2e {
 protected:
  void SetUp() override {
    subscribeKeys = testKeys();
    PanelSubscriptionE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server.control({{"panel", {{"subscribe_key", kMasterKey}, {"subscribe_label", kKdfLabel}}}});
  }
  void addToConfig(Json& config) override { config["prefer_encrypt"] = true; }
};

// The panel answers the link that asks for it ("enc=zph2") with the
// envelope and the header "X-Subscribe-Encrypted: zph2"; the download opens
// it, so the user's profile holds the node.
TEST_F(EncipheredSubscriptionE2e, TheEnvelopeBecomesTheProfileAndTheUserBrowsesThroughItsNode) {
  signInAndBrowseThroughTheNode();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<Json> downloads = server.requestsTo("/api/v1/client/subscribe");
  ASSERT_FALSE(downloads.empty());
  for (const Json& download : downloads) {
    EXPECT_TRUE(QString::fromStdString(download["query"]).contains(QStringLiteral("enc=zph2"))) << download.dump();
  }
}

// The same panel with an envelope its key does not open (another key id):
// nothing is stored from it, the user hears why, and no plain reading of
// the envelope reaches a profile.
TEST_F(EncipheredSubscriptionE2e, AnEnvelopeTheKeysDoNotOpenStoresNothing) {
  server.control({{"panel", {{"subscribe_kid", "2027-01"}}}});
  start();
  waitForLoginReady();
  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 20000)) << allTold().toStdString();
  EXPECT_TRUE(waitTold(QStringLiteral("Unknown subscribe key id: 2027-01"), 20000)) << allTold().toStdString();
  const auto managed = managedProfile();
  if (managed) {
    EXPECT_FALSE(profileFile(*managed).contains("\"ct\"")) << profileFile(*managed).toStdString();
  }
}

// The panel's API host answers only inside a network namespace of the
// test's own: this process reaches the namespace's address 10.213.0.2 (the
// configuration source and the Shadowsocks server of the fallback link),
// but has no route to 10.213.0.3, the API host. Run as root inside a
// network namespace of the test program's own (in_own_netns.sh), so that
// the names and routes are private to it and nothing leaves the machine.
class FallbackRouteE2e : public PanelSubscriptionE2e {
 protected:
  static constexpr const char* kReachable = "10.213.0.2";
  static constexpr const char* kHidden = "10.213.0.3";

  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("NORVANE_OWN_NETNS"))
      GTEST_SKIP() << "needs a network namespace of its own (in_own_netns.sh)";
    netns = QStringLiteral("nvpanel%1").arg(QCoreApplication::applicationPid());
    const QString ns = netns;
    const std::vector<QStringList> steps = {
        {"netns", "add", ns},
        {"link", "add", "nvph", "type", "veth", "peer", "name", "nvpn", "netns", ns},
        {"addr", "add", "10.213.0.1/32", "dev", "nvph"},
        {"link", "set", "nvph", "up"},
        {"route", "add", QString::fromLatin1(kReachable) + "/32", "dev", "nvph"},
        {"-n", ns, "link", "set", "lo", "up"},
        {"-n", ns, "addr", "add", QString::fromLatin1(kReachable) + "/32", "dev", "nvpn"},
        {"-n", ns, "addr", "add", QString::fromLatin1(kHidden) + "/32", "dev", "nvpn"},
        {"-n", ns, "link", "set", "nvpn", "up"},
        {"-n", ns, "route", "add", "10.213.0.1/32", "dev", "nvpn"}};
    for (const QStringList& step : steps) ASSERT_EQ(run(QStringLiteral("ip"), step), 0) << step.join(' ').toStdString();
    ASSERT_TRUE(server.startInNamespace(netns, QString::fromLatin1(kReachable)));
    const quint16 fallbackPort = 8389;
    ASSERT_TRUE(fallbackNode.start(
        QStringLiteral("ip"), {"netns", "exec", netns, "ss-server", "-s", kReachable, "-p",
                               QString::number(fallbackPort), "-k", "fallback-pass", "-m", "chacha20-ietf-poly1305"}));
    ASSERT_TRUE(waitUntil([&] { return acceptsAt(QString::fromLatin1(kReachable), fallbackPort); }, 10000));
    fallbackLink = "ss://" + QByteArray("chacha20-ietf-poly1305:fallback-pass").toBase64().toStdString() + "@" +
                   kReachable + ":" + std::to_string(fallbackPort) + "#fallback";
    // The engine's health check and DNS of the fallback set-up stay on
    // closed loopback ports.
    panel::FallbackSettings settings;
    const QString closed = QStringLiteral("127.0.0.1:%1").arg(freePort());
    settings.healthCheckUrl = ("http://" + closed + "/generate_204").toStdString();
    settings.nameservers = {("https://" + closed + "/dns-query").toStdString()};
    settings.fallbackResolvers = settings.nameservers;
    fallbackSettings = settings;
    PanelSubscriptionE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server.control({{"panel", {{"subscribe_url", hiddenUrl("/api/v1/client/subscribe?token=sub-token-1")}}}});
  }
  void TearDown() override {
    PanelSubscriptionE2e::TearDown();
    if (!netns.isEmpty()) run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), netns});
  }
  void addToConfig(Json& config) override {
    config["hosts"] = {hiddenUrl("/api/v1")};
    config["fallback_proxies"] = {fallbackLink};
  }
  std::string hiddenUrl(const char* path) const {
    return QStringLiteral("http://%1:%2%3")
        .arg(QLatin1String(kHidden))
        .arg(server.port())
        .arg(QLatin1String(path))
        .toStdString();
  }

  QString netns;
  Peer fallbackNode;
  std::string fallbackLink;
};

// No direct way to the API host: the sign-in and the subscription download
// both go through the fallback engine (the panel sees them come from inside
// its namespace), and the user gets the node and browses through it. The
// program's country database is the empty file a build ships, so the
// fallback engine must start without one.
TEST_F(FallbackRouteE2e, ThePanelOnlyTheFallbackLinksReachServesTheSubscriptionThroughThem) {
  ASSERT_FALSE(acceptsAt(QString::fromLatin1(kHidden), static_cast<quint16>(server.port())));
  signInAndBrowseThroughTheNode();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<Json> downloads = server.requestsTo("/api/v1/client/subscribe");
  ASSERT_FALSE(downloads.empty());
  for (const Json& download : downloads) EXPECT_EQ(download.value("client", ""), kHidden) << download.dump();
  EXPECT_FALSE(told(QStringLiteral("Network unreachable"))) << allTold().toStdString();
}

}  // namespace
}  // namespace norvane::testing
