// Entries read from share links, run by the real NorvaneCore: the engine
// takes every scheme's entry as a proxy, and a Shadowsocks link carries a
// request through shadowsocks-libev's ss-server to a loopback HTTP server.
#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/core/core_controller.h"
#include "app/core/fake_core_fixture.h"
#include "app/models/app_path.h"
#include "app/models/atomic_file.h"
#include "app/panel/proxy_link_parser.h"
#include "app/testing/loopback_peers.h"

namespace norvane::panel {
namespace {

using norvane::testing::curlThrough;
using norvane::testing::freePort;
using norvane::testing::Peer;

// Encodes with the URL-safe base64 alphabet and drops the trailing "=", so the result can sit
// inside a link without "+", "/" or padding: "pw" becomes "cHc" where plain base64 gives "cHc=".
// The size is passed along, so the text needs no terminating null.
std::string b64url(std::string_view text) {
  return QByteArray(text.data(), qsizetype(text.size()))
      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
      .toStdString();
}

class ProxyLinkCoreTest : public FakeCoreTest {
 protected:
  void SetUp() override {
    FakeCoreTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to check for it
    // before going on.
    if (IsSkipped()) return;
    if (!QFile::exists(QStringLiteral(NORVANE_CORE_BIN))) GTEST_SKIP() << "NorvaneCore is not built in this folder";
    paths_ = std::make_unique<AppPath>(QDir(dir_.path()).filePath(QStringLiteral("support")), dir_.path(), QString());
    const QString assets = QDir(dir_.path()).filePath(QStringLiteral("assets"));
    QDir().mkpath(assets);
    // Each file holds just the text "geo". The configurations built here have MATCH as their
    // single rule, so no rule needs real data from them.
    for (const char* name : {"GEOIP.harlixdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"}) {
      ASSERT_TRUE(writeFileAtomically(QDir(assets).filePath(QString::fromLatin1(name)), "geo"));
    }
    CoreLinkOptions o = options();
    o.corePath = QStringLiteral(NORVANE_CORE_BIN);
    o.answerWait = std::chrono::milliseconds(10000);
    core_ = std::make_unique<CoreController>(makeService(o), *paths_, assets);
    // A failed assertion here ends SetUp and keeps the test body from running, but TearDown still
    // runs, with core_ already set.
    auto connected = await(core_->preload());
    ASSERT_TRUE(connected) << connected.error().describe().toStdString();
    ASSERT_TRUE(await(core_->init(14)));
  }
  void TearDown() override {
    // core_ is null when SetUp skipped or failed early. Otherwise destroy is awaited while the
    // controller still exists, and the controller goes before the base fixture is torn down.
    if (core_) await(core_->destroy());
    core_.reset();
    FakeCoreTest::TearDown();
  }

  // An engine configuration with the entries and every request to `target`.
  static std::string configWith(const std::vector<Json>& entries, quint16 mixedPort, const std::string& target) {
    Json config = Json::object();
    config["mixed-port"] = mixedPort;
    config["mode"] = "rule";
    config["log-level"] = "info";
    config["proxies"] = entries;
    // MATCH catches every request, so `target` has to be the name of one of the entries for the
    // traffic to go through it.
    config["rules"] = Json::array({"MATCH," + target});
    return config.dump(2);  // JSON is YAML
  }

  // Declared before core_ and so destroyed after it, since the controller is built from *paths_.
  std::unique_ptr<AppPath> paths_;
  std::unique_ptr<CoreController> core_;
};

TEST_F(ProxyLinkCoreTest, TheEngineTakesTheEntryOfEveryScheme) {
  // This test starts no server on ports 10001 to 10009: the entries are only validated, and no
  // request is sent through them.
  const std::vector<std::string> links = {
      "vmess://" +
          QByteArray(R"({"ps":"vm","add":"127.0.0.1","port":10001,"id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
                     R"("aid":"0","net":"ws","host":"cdn.example.com","path":"/ray","tls":"tls"})")
              .toBase64()
              .toStdString(),
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10002?encryption=none"
      "&security=reality&sni=www.microsoft.com&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"
      "&sid=6ba85179e30d4fc2&type=tcp#vl",
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10003?security=tls&type=grpc&serviceName=g#vg",
      "trojan://pw@127.0.0.1:10004?sni=t.example.com&type=ws&path=%2Fws#tr",
      "ss://" + b64url("aes-256-gcm:pass") + "@127.0.0.1:10005/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Db.com#ss",
      "ssr://" + b64url("127.0.0.1:10006:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + b64url("pw") +
                        "/?remarks=" + b64url("ssr")),
      "hy2://pass@127.0.0.1:10007?sni=a.example.com&insecure=1&obfs=salamander&obfs-password=x#h2",
      "hysteria://127.0.0.1:10008?auth=secret&peer=p.example.com&protocol=udp&up=100&down=200#h1",
      "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@127.0.0.1:10009?sni=t.example.com&alpn=h3"
      "&congestion_control=bbr&udp_relay_mode=native#tu",
  };
  const std::vector<Json> entries = ProxyLinkParser::parseAll(links);
  // The loop below would pass over a link the parser dropped, so the counts must agree first: nine
  // links, nine entries.
  ASSERT_EQ(entries.size(), links.size());
  // Each entry alone: taken, or refused only for a protocol this engine
  // build does not have yet, never for the entry's keys or values.
  std::vector<std::string> notInThisBuild;
  for (const Json& entry : entries) {
    // A missing value means the call itself failed; a string is the engine's verdict, empty when
    // it accepts the configuration. The entry's own name is the rule's target, so the rule points
    // at a proxy that exists.
    const auto answer = await(core_->validateConfig(configWith({entry}, freePort(), entry["name"])));
    ASSERT_TRUE(answer) << answer.error().describe().toStdString();
    // This depends on the engine's exact wording. With any other text the entry falls through to
    // the check for an empty answer and fails there.
    if (answer->find("unsupport proxy type") != std::string::npos) {
      notInThisBuild.push_back(entry["type"]);
      continue;
    }
    EXPECT_EQ(*answer, "") << entry.dump();
  }
  // Keeps the exemption above from hiding a loss of these four types. vless has two links and
  // could be listed twice, hence a count compared with 0.
  for (const char* taken : {"vmess", "vless", "trojan", "ss"}) {
    EXPECT_EQ(std::count(notInThisBuild.begin(), notInThisBuild.end(), taken), 0) << taken;
  }
  for (const std::string& type : notInThisBuild) std::printf("not in this engine build yet: %s\n", type.c_str());
}

TEST_F(ProxyLinkCoreTest, AShadowsocksLinkCarriesARequestThroughSsServer) {
  const quint16 ssPort = freePort();
  // Optional so that the server can be stopped in the middle of the test, while the web server and
  // the engine keep running.
  std::optional<Peer> ss;
  ss.emplace();
  if (!ss->start(QStringLiteral("ss-server"), {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                               QString::number(ssPort), QStringLiteral("-k"), QStringLiteral("p@ss:w"),
                                               QStringLiteral("-m"), QStringLiteral("chacha20-ietf-poly1305")})) {
    GTEST_SKIP() << "ss-server (shadowsocks-libev) is needed";
  }
  // A started process may not be listening yet, so the test polls the port for up to 10 seconds
  // before using it.
  ASSERT_TRUE(norvane::testing::waitUntil([&] { return norvane::testing::accepts(ssPort); }, 10000));
  Peer web;
  const quint16 webPort = freePort();
  ASSERT_TRUE(
      web.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(webPort),
                 QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), dir_.path()}));
  ASSERT_TRUE(norvane::testing::waitUntil([&] { return norvane::testing::accepts(webPort); }, 10000));

  // The older all-encoded form, with a name from the fragment.
  const std::string link =
      "ss://" +
      QByteArray("chacha20-ietf-poly1305:p@ss:w@127.0.0.1:" + QByteArray::number(ssPort)).toBase64().toStdString() +
      "#Tokyo%20%E8%8A%82%E7%82%B9";
  // The decoded text has two "@" and three ":", so the password "p@ss:w" comes out whole only if
  // the method ends at the first ":" and the server address begins after the last "@". In the
  // fragment, %20 is a space and the other six bytes are 节点 in UTF-8.
  const std::vector<Json> entries = ProxyLinkParser::parseAll({link});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "Tokyo 节点");
  EXPECT_EQ(entries[0]["password"], "p@ss:w");

  const quint16 mixedPort = freePort();
  // Written before setupConfig, whose arguments carry neither the entries nor the port.
  ASSERT_TRUE(writeFileAtomically(paths_->configFilePath(),
                                  QByteArray::fromStdString(configWith(entries, mixedPort, "Tokyo 节点"))));
  ASSERT_EQ(await(core_->setupConfig(SetupParams{{}, "http://127.0.0.1:9/generate_204"})), "");
  ASSERT_TRUE(await(core_->startListener()));
  // The web server answers "/" with a listing of the test folder, hence 200.
  EXPECT_EQ(curlThrough(mixedPort, QStringLiteral("http://127.0.0.1:%1/").arg(webPort)), 200);

  // Without the Shadowsocks server the same request fails: it went through it.
  ss.reset();
  // The web server is still up, so a request that bypassed the entry would still get 200. Any
  // other result passes, as the kind of failure does not matter.
  EXPECT_NE(curlThrough(mixedPort, QStringLiteral("http://127.0.0.1:%1/").arg(webPort)), 200);
}

}  // namespace
}  // namespace norvane::panel
