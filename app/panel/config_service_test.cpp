/*
 * Checks the download of the configuration against a local test panel, and the reading of sources
 * from the asset. The service tests build a ConfigService whose sleep only records its length, so
 * retries run without delay and the waits can be compared. Request counts at the panel reveal the
 * order of races and fetches. The last tests cover URL matching, the source list and a full pass
 * through the deployment script.
 */
#include "app/panel/config_service.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QTemporaryDir>

#include "app/panel/domain_racing_service.h"
#include "app/panel/panel_server_fixture.h"
#include "app/panel/panel_test_vectors.h"
#include "app/panel/subscribe_decryptor.h"

namespace norvane::panel {
namespace {

using namespace std::chrono_literals;
using testing::qs;
using testing::vectors;

class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "the test panel did not start";
    // Keeps a proxy set for the application or the system from catching the requests to the local
    // panel.
    client.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  }
  // The service keeps references to the fixture's client and racing service, so it must not
  // outlive the test.
  ConfigService make(std::vector<ConfigSource> sources) {
    return ConfigService(
        &client, racing, [] { return QStringLiteral("Norvane-Client"); }, [sources] { return sources; },
        [this](std::chrono::milliseconds wait) -> QCoro::Task<> {
          // Records whole seconds and finishes without sleeping. The vector belongs to the fixture
          // and collects the waits of each service made in a test.
          waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
          co_return;
        });
  }

  TestPanelServer server;
  QNetworkAccessManager client;
  DomainRacingService racing;
  std::vector<long> waits;
};

TEST_F(ConfigServiceTest, TheFastestSourceIsAskedFirstAndAFailingOneGivesWayToTheNext) {
  const Json& extra = vectors()["downloadExtra"];
  // The faster source deciphers to something that is no configuration object, so it wins the race
  // and still fails. The slower one, 0.3 s behind, must then supply the result.
  server.control({{"routes",
                   {{"/enc", {{"body", extra["listText"]}}},
                    {"/plain.json",
                     {{"delay", 0.3}, {"json", {{"hosts", {"https://api.example"}}, {"panel_type", "xboard"}}}}}}}});
  const QString enc = server.url("/enc?token=secret-token");
  // The blank after the address checks that sources are trimmed before they are raced and matched
  // with the winner.
  auto service = make({{server.url("/plain.json"), std::nullopt}, {enc + " ", qs(extra["key"])}});
  const auto config = QCoro::waitFor(service.loadConfig(1));
  ASSERT_TRUE(config) << config.error().toStdString();
  // Only the plain source has this panel type, which proves that the failing source gave way.
  EXPECT_EQ(config->panelType, "xboard");
  EXPECT_EQ(config->hosts, QStringList({"https://api.example"}));
  // The race asked both; the enciphered source, faster, was fetched first;
  // then the plain one was raced alone and fetched.
  const auto encRequests = server.requestsTo("/enc");
  ASSERT_EQ(encRequests.size(), 2u);
  // Index 0 is the request of the race; index 1 is the fetch, the one that must carry the app's
  // headers.
  EXPECT_EQ(encRequests[1]["headers"]["accept"], "application/json");
  EXPECT_EQ(encRequests[1]["headers"]["user-agent"], "Norvane-Client");
  // One request in the first race, one when it is raced alone, and one fetch.
  EXPECT_EQ(server.requestsTo("/plain.json").size(), 3u);
}

TEST_F(ConfigServiceTest, AnEncipheredSourceOpensWithItsKey) {
  const Json& download = vectors()["downloads"][0];
  Json json = download["json"];
  // The blank and the line break around the text must be trimmed away before it is deciphered.
  server.control({{"routes", {{"/enc", {{"body", " " + download["text"].get<std::string>() + "\n"}}}}}});
  auto service = make({{server.url("/enc"), qs(download["key"])}});
  const auto config = QCoro::waitFor(service.loadConfig(1));
  ASSERT_TRUE(config) << config.error().toStdString();
  EXPECT_EQ(config->panelType, QString::fromStdString(json["panel_type"].get<std::string>()));
}

TEST_F(ConfigServiceTest, FailedAttemptsAreRetriedWithBackOffAndTheLastFailureIsReported) {
  const Json& extra = vectors()["downloadExtra"];
  server.control({{"routes",
                   {{"/list.json", {{"json", Json::array({1})}}},
                    {"/enc", {{"body", extra["listText"]}}},
                    {"/html", {{"body", "<html></html>"}, {"content_type", "text/html"}}},
                    {"/bad.json", {{"json", {{"notice", "1"}}}}},
                    {"/gone", {{"status", 503}}}}}});
  // Each case fails at a different check in fetchConfig. The enciphered one also shows that the
  // token in the address is masked in the message.
  const struct {
    const char* path;
    std::optional<QString> key;
    QString failure;
  } cases[] = {
      {"/list.json", std::nullopt, "Unexpected JSON payload type: array"},
      {"/enc?token=secret", qs(extra["key"]), "Config decryption failed for " + server.url("/enc?token=***")},
      {"/html", std::nullopt, "Unexpected response type: text"},
      {"/bad.json", std::nullopt, "Config load failed: \"notice\" is no number"},
  };
  for (const auto& c : cases) {
    // The record is shared by the fixture, so without this the waits of earlier cases would add
    // up.
    waits.clear();
    auto service = make({{server.url(c.path), c.key}});
    const auto config = QCoro::waitFor(service.loadConfig(4));
    ASSERT_FALSE(config) << c.path;
    EXPECT_EQ(config.error(), c.failure);
    // Four attempts have three gaps. The back-off belongs to one call of loadConfig and starts at
    // 3 s again for each case.
    EXPECT_EQ(waits, std::vector<long>({3, 6, 12})) << c.path;
  }
  auto gone = make({{server.url("/gone"), std::nullopt}});
  // Only the status number is checked, which leaves the wording of the HTTP failure open.
  EXPECT_TRUE(QCoro::waitFor(gone.loadConfig(1)).error().contains("503"));
}

TEST_F(ConfigServiceTest, WithoutSourcesEveryWaitIsFiveSecondsAndACountBelowOneFailsAtOnce) {
  // A source with a blank address is dropped when the list is read, so this service has none.
  auto service = make({{"  ", std::nullopt}});
  EXPECT_EQ(QCoro::waitFor(service.loadConfig(4)).error(), "No configuration sources found");
  // The doubling goes on underneath, but an empty list selects the fixed wait each time.
  EXPECT_EQ(waits, std::vector<long>({5, 5, 5}));
  EXPECT_EQ(QCoro::waitFor(service.loadConfig(0)).error(), "Invalid retry count: 0");
}

TEST(ConfigServiceUrlTest, WinnersMatchTheirSourceWhateverTheSchemeCaseOrTrailingSlash) {
  // The scheme and the slash before the query go and the host is lowered, while the port and query
  // stay.
  EXPECT_EQ(ConfigService::normalizeUrl("HTTPS://Conf.Example:8443/a/?x=1"), "conf.example:8443/a?x=1");
  EXPECT_EQ(ConfigService::normalizeUrl("http://conf.example/a"),
            ConfigService::normalizeUrl("https://CONF.example/a/"));
  EXPECT_EQ(ConfigService::nextDelay(12s), 24s);
  // Twice 24 s would be 48 s, so the limit applies.
  EXPECT_EQ(ConfigService::nextDelay(24s), 30s);
}

TEST(ConfigFileLoaderTest, SourcesComeFromTheAssetsRemoteConfigBlock) {
  // Four entries, two of which survive: the first is trimmed and loses its blank key, the second
  // is kept whole, and the empty address and the bare text are skipped.
  const auto config = ConfigFileLoader::yamlToJson(
      "v2board:\n  remote_config:\n    sources:\n      - url: ' https://a.example/c.json '\n"
      "        encryption_key: '  '\n      - url: https://b.example/c\n        encryption_key: k\n"
      "      - url: ''\n      - just text\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(ConfigFileLoader::getRemoteConfigSources(*config),
            std::vector<ConfigSource>({{"https://a.example/c.json", std::nullopt}, {"https://b.example/c", "k"}}));
  // A number where a map is expected ends the walk with no sources instead of an exception.
  EXPECT_TRUE(ConfigFileLoader::getRemoteConfigSources(Json::object({{"v2board", 1}})).empty());
  // A missing asset yields no sources.
  EXPECT_EQ(ConfigFileLoader::loadConfig("/nonexistent", SecureConfigKeys{}), Json::object());
}

// The deployment script's keys and sealed asset are what the client reads:
// its sources come back under the script's keys, and under another key pair
// nothing does.
TEST(ConfigFileLoaderTest, TheDeploymentScriptsAssetOpensWithItsKeys) {
  // Removed with its contents at the end of the test, so the generated keys do not stay on disk.
  QTemporaryDir dir;
  const QString keysDir = dir.filePath(QStringLiteral("keys"));
  const QString assets = dir.filePath(QStringLiteral("assets"));
  const QString plain = dir.filePath(QStringLiteral("plain.yaml"));
  {
    // The inner block closes the file, which writes out its buffer before the script reads it.
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("v2board:\n  remote_config:\n    sources:\n      - url: http://127.0.0.1:1/config.json\n");
  }
  // True only when the script ends normally with code 0 within 30 s; a crash, a timeout or a
  // failed start gives false.
  const auto run = [](const QStringList& arguments) {
    QProcess script;
    script.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral(NORVANE_DEPLOY_SCRIPT)} + arguments);
    return script.waitForFinished(30000) && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
  };
  ASSERT_TRUE(run({QStringLiteral("keys"), keysDir}));
  // Sealing uses the keys written by the run before it, so the two calls cannot change places.
  ASSERT_TRUE(run({QStringLiteral("seal"), keysDir, plain, assets}));
  QFile keysFile(keysDir + QStringLiteral("/keys.json"));
  ASSERT_TRUE(keysFile.open(QIODevice::ReadOnly));
  // The file holds secret keys, so neither the group nor others may read it.
  EXPECT_EQ(keysFile.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
  const Json keys = parseJsonBounded(keysFile.readAll().toStdString());
  ASSERT_TRUE(keys.is_object());
  const SecureConfigKeys deployed{QString::fromStdString(keys["public_key"].get<std::string>()),
                                  QString::fromStdString(keys["encryption_key"].get<std::string>())};
  // The whole path at once: verify, decipher, convert the YAML and pick out the source, which has
  // no key of its own.
  EXPECT_EQ(ConfigFileLoader::getRemoteConfigSources(ConfigFileLoader::loadConfig(assets, deployed)),
            std::vector<ConfigSource>({{"http://127.0.0.1:1/config.json", std::nullopt}}));
  // The subscription key and label are ones the client takes.
  EXPECT_EQ(SubscribeKeys::parseMasterKeys(keys["subscribe_key_id"].get<std::string>() + "=" +
                                           keys["subscribe_key"].get<std::string>())
                .size(),
            1u);
  EXPECT_EQ(keys["kdf_label"].get<std::string>().size(), 21u);

  ASSERT_TRUE(run({QStringLiteral("keys"), dir.filePath(QStringLiteral("other"))}));
  QFile otherFile(dir.filePath(QStringLiteral("other/keys.json")));
  ASSERT_TRUE(otherFile.open(QIODevice::ReadOnly));
  const Json other = parseJsonBounded(otherFile.readAll().toStdString());
  // Only the public key is exchanged and the right encryption key stays, so the refusal must come
  // from the signature and not from failed deciphering.
  const SecureConfigKeys foreign{QString::fromStdString(other["public_key"].get<std::string>()),
                                 deployed.encryptionKey};
  EXPECT_EQ(ConfigFileLoader::loadConfig(assets, foreign), Json::object());
}

}  // namespace
}  // namespace norvane::panel
