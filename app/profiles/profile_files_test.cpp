#include "app/profiles/profile_files.h"

#include "app/core/core_controller.h"
#include "app/core/fake_core_fixture.h"
#include "app/http/http_server_fixture.h"
#include "app/http/request.h"
#include "app/models/app_path.h"

namespace norvane {
namespace {

// Holds the objects in the order they depend on each other: `files_` refers to the paths, the
// request and the core.
class ProfileFilesTest : public FakeCoreTest {
 protected:
  void SetUp() override {
    FakeCoreTest::SetUp();
    // After a skip in the base nothing below may be built; the test body does not run then either.
    if (IsSkipped()) return;
    if (!server_.start(QStringLiteral(NORVANE_HTTP_TESTDATA "/http_server.py"))) GTEST_SKIP() << "no HTTP server";
    paths_ = std::make_unique<AppPath>(QDir(dir_.path()).filePath(QStringLiteral("support")), dir_.path(), QString());
    CoreService& service = makeService();
    core_ = std::make_unique<CoreController>(service, *paths_);
    // The core must be connected before any test, since saveFile() asks it to validate each body.
    ASSERT_TRUE(await(core_->preload()).has_value());
    files_ = std::make_unique<ProfileFiles>(*paths_, request_, *core_);
  }
  // Goes against the order of SetUp(): the files refer to the core, and the core to the service
  // from the base fixture, so both go before the base cleans up. After a skipped SetUp() the
  // pointers are null and reset() does nothing.
  void TearDown() override {
    files_.reset();
    core_.reset();
    FakeCoreTest::TearDown();
  }
  Profile profileFor(const QString& path, std::optional<std::string> label = std::nullopt) {
    Profile profile = Profile::normal(std::move(label), server_.url(path).toString().toStdString());
    // A fixed id gives a known file path, and a known label when the response names no file.
    profile.id = "1700000000000";
    return profile;
  }
  // The marker text tells a missing file from an empty one, which reads as an empty array.
  QByteArray fileOf(const Profile& profile) {
    QFile file(paths_->getProfilePath(QString::fromStdString(profile.id)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  LoopbackHttpServer server_;
  Request request_;
  std::unique_ptr<AppPath> paths_;
  std::unique_ptr<CoreController> core_;
  std::unique_ptr<ProfileFiles> files_;
};

TEST_F(ProfileFilesTest, DownloadTakesLabelAndUsageFromTheResponse) {
  // Taken before the download, so the stamp can be checked as not earlier without knowing the
  // exact time.
  const QDateTime before = QDateTime::currentDateTime();
  auto updated = await(files_->update(profileFor(QStringLiteral("/sub?token=t"))));
  ASSERT_TRUE(updated.has_value()) << updated.error().describe().toStdString();
  EXPECT_EQ(updated->label, "My Sub.yaml");
  EXPECT_EQ(updated->subscriptionInfo, (SubscriptionInfo{1, 2, 30, 1700000000}));
  ASSERT_TRUE(updated->lastUpdateDate.has_value());
  EXPECT_GE(*updated->lastUpdateDate, before);
  EXPECT_TRUE(fileOf(*updated).startsWith("mixed-port: 7890\nmode: rule\nproxies:"));

  // The same path with a label already set: the name from the response must not replace it.
  auto labelled = await(files_->update(profileFor(QStringLiteral("/sub"), "Mine")));
  ASSERT_TRUE(labelled.has_value());
  EXPECT_EQ(labelled->label, "Mine");

  // This answer gives neither a file name nor usage figures, so the label falls back to the id and
  // the figures to their defaults.
  auto plain = await(files_->update(profileFor(QStringLiteral("/plain"))));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->label, "1700000000000");
  EXPECT_EQ(plain->subscriptionInfo, SubscriptionInfo{});
}

TEST_F(ProfileFilesTest, RejectedOrFailedDownloadsLeaveTheGoodFileAsItWas) {
  auto good = await(files_->update(profileFor(QStringLiteral("/plain"))));
  ASSERT_TRUE(good.has_value());
  const QByteArray before = fileOf(*good);
  // "/invalid" fails in the core's check, "/missing" already at the status. Both aim at the good
  // file, since the id is the same.
  for (const char* path : {"/invalid", "/missing"}) {
    Profile profile = profileFor(QString::fromLatin1(path));
    auto failed = await(files_->update(profile));
    ASSERT_FALSE(failed.has_value()) << path;
    EXPECT_EQ(fileOf(profile), before) << path;
  }
  auto rejected = await(files_->update(profileFor(QStringLiteral("/invalid"))));
  // The core's own text must come through unchanged, as it is what explains the refusal.
  EXPECT_EQ(rejected.error(), QStringLiteral("yaml: line 1: bad"));
  auto notFound = await(files_->update(profileFor(QStringLiteral("/missing"))));
  EXPECT_EQ(notFound.error(), QStringLiteral("HTTP status 404"));
  QDir temp(QDir(paths_->homeDirPath()).filePath(QStringLiteral("temp")));
  // Neither the good nor the failed downloads may leave files behind here. A folder that does not
  // exist lists as empty and passes as well.
  EXPECT_TRUE(temp.entryList(QDir::Files).isEmpty());
}

// These bodies get past the status and the core's validation, so only the check that update()
// hands to saveFile() stands between them and the good file.
TEST_F(ProfileFilesTest, ADownloadWithoutProxiesNeverReplacesTheProfile) {
  auto good = await(files_->update(profileFor(QStringLiteral("/plain"))));
  ASSERT_TRUE(good.has_value());
  const QByteArray before = fileOf(*good);
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/empty", "empty body"},
      {"/expired", "holds no proxies or rules: {\"error\":\"token expired\"}"},
      {"/proxyless", "holds no proxies"},
  };
  for (const auto& c : cases) {
    auto failed = await(files_->update(profileFor(QString::fromLatin1(c.path))));
    ASSERT_FALSE(failed.has_value()) << c.path;
    // Looks for a part of the message, so the wording around it may change.
    EXPECT_TRUE(failed.error().describe().contains(QLatin1String(c.reason))) << failed.error().describe().toStdString();
    EXPECT_EQ(fileOf(*good), before) << c.path;
  }
  // In Qt's permission bits 0x0070 is the group and 0x0007 everyone else; the mask must leave
  // nothing. It is read after a full save, so the atomic write has to keep the rights as narrow as
  // getFile() set them.
  EXPECT_EQ(QFile::permissions(paths_->getProfilePath(QString::fromStdString(good->id))).toInt() & 0x0077, 0)
      << "a profile is its owner's alone";
}

// Share-link lists, as subscriptions serve them, against configurations and
// other texts that are not such lists.
TEST(ShareLinkList, PlainOrBase64ListsAndNothingElse) {
  // Three schemes, with a query, fragments, one CRLF ending and a blank line, so that trimming and
  // skipping are tested along with the pattern.
  const QByteArray links =
      "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNz@127.0.0.1:8388#a\n"
      "trojan://pass@127.0.0.1:443?sni=a.test#b\r\n\n"
      "vmess://eyJhZGQiOiIxMjcuMC4wLjEifQ==\n";
  const struct {
    QByteArray body;
    bool list;
  } cases[] = {
      {links, true},
      {links.toBase64(), true},
      {links.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals), true},
      // Wrapped at 76 columns, as some servers send it.
      {links.toBase64().insert(76, '\n'), true},
      {"proxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1}\n", false},
      {"ss://a@b:1\nproxies: []\n", false},
      {QByteArray("proxies: []\n").toBase64(), false},
      {"", false},
      {"not base64 at all!", false},
  };
  // The negative rows cover a real configuration, a link followed by YAML, base64 that decodes to
  // YAML, an empty body, and text that is not base64.
  for (const auto& c : cases) EXPECT_EQ(ProfileFiles::isShareLinkList(c.body), c.list) << c.body.toStdString();
  const QString problem = ProfileFiles::shareLinkListProblem(QStringLiteral("http://127.0.0.1:1/sub"));
  EXPECT_TRUE(problem.contains(QStringLiteral("list of share links"))) << problem.toStdString();
  EXPECT_TRUE(problem.contains(QStringLiteral("proxy-providers:"))) << problem.toStdString();
  // The address must stand in the provider snippet, quoted, so that the user can copy it as it is.
  EXPECT_TRUE(problem.contains(QStringLiteral("url: \"http://127.0.0.1:1/sub\""))) << problem.toStdString();
}

TEST_F(ProfileFilesTest, CheckAndUpdateOnlyFetchesMissingFiles) {
  Profile local = Profile::normal();
  local.id = "1";
  EXPECT_TRUE(await(files_->checkAndUpdate(local)).has_value());
  // Without a URL the call succeeds but fetches nothing, and it does not create an empty file
  // either.
  EXPECT_FALSE(files_->check(local));

  Profile remote = profileFor(QStringLiteral("/plain"));
  EXPECT_FALSE(files_->check(remote));
  ASSERT_TRUE(files_->getFile(remote).has_value());  // leaves an empty file
  EXPECT_TRUE(files_->check(remote));
  EXPECT_TRUE(await(files_->checkAndUpdate(remote)).has_value());
  EXPECT_EQ(fileOf(remote), QByteArray());  // an existing file is not fetched again
  // Once the file is gone, the same call that did nothing before must download.
  QFile::remove(paths_->getProfilePath(QString::fromStdString(remote.id)));
  EXPECT_TRUE(await(files_->checkAndUpdate(remote)).has_value());
  EXPECT_TRUE(fileOf(remote).startsWith("mixed-port: 7890\nmode: rule\nproxies:"));
}

}  // namespace
}  // namespace norvane
