// The profiles page's operations over the app's own profile operations: the
// stand-in core or the real NorvaneCore validates, python3's http.server on
// loopback serves the subscriptions, the profile files land in a temporary
// data folder.
#include "app/views/profiles/backend/operations_backend.h"

#include "app/common/app_error.h"
#include "app/operations/operations_fixture.h"

namespace norvane::profiles {
namespace {

// The operations' services plus the dialogs the page shows itself.
class RecordingBackend : public OperationsBackend {
 public:
  using OperationsBackend::OperationsBackend;
  QCoro::Task<std::optional<bool>> showMessage(QString text) override {
    messages.append(text);
    co_return answer;
  }
  Outcome<std::optional<QString>> saveFile(const QString&, const QByteArray&) override {
    return std::optional<QString>();
  }
  void copyText(const QString& text) override { clipboard = text; }
  // The edit view's services are not used by these tests.
  QCoro::Task<QString> validateConfig(QString) override { co_return QString(); }
  QCoro::Task<QString> previewText(std::string) override { co_return QString(); }
  QCoro::Task<Outcome<Profile>> saveProfileFile(Profile profile, QByteArray) override { co_return profile; }
  Outcome<std::optional<PickedFile>> pickFile() override { return std::optional<PickedFile>(); }

  QStringList messages;
  std::optional<bool> answer;
  QString clipboard;
};

// A profile the real core accepts without geodata.
const QByteArray kDirect = "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n";

// The parameter: over the real core (else the stand-in).
class PageOverOperationsTest : public OperationsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    if (IsSkipped()) return;
    QString why;
    if (!link(GetParam(), &why)) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(QDir().mkpath(served()));
    if (!server_.start(served())) GTEST_SKIP() << "python3's http.server does not start";
    backend_ = std::make_shared<RecordingBackend>(*ops_, container_, host_, *paths_);
    actions().setBackend(backend_);
  }
  void TearDown() override {
    actions().setBackend(nullptr);
    OperationsTest::TearDown();
  }
  static ProfileActions& actions() { return *ProfileActions::instance(); }

  QString served() const { return QDir(dir_.path()).filePath(QStringLiteral("served")); }
  void serve(const QString& name, const QByteArray& body) {
    ASSERT_TRUE(writeFileAtomically(QDir(served()).filePath(name), body));
  }
  std::vector<Profile> stored() { return container_.read(profilesProvider()); }
  // Adds the served file through the add view's operation; answers its profile.
  Profile add(const QString& name) {
    const std::size_t before = stored().size();
    actions().addProfileFormURL(server_.url(name));
    EXPECT_TRUE(spinUntil([&] { return stored().size() == before + 1; }))
        << (host_.notices.empty() ? "" : host_.notices.back().toStdString());
    return stored().empty() ? Profile{} : stored().back();
  }

  FolderServer server_;
  std::shared_ptr<RecordingBackend> backend_;
};

TEST_P(PageOverOperationsTest, AddedFromAUrlTheFirstProfileBecomesCurrentWithItsFile) {
  serve(QStringLiteral("home.yaml"), kDirect);
  const Profile added = add(QStringLiteral("home.yaml"));
  EXPECT_EQ(added.url, server_.url(QStringLiteral("home.yaml")).toStdString());
  EXPECT_TRUE(added.lastUpdateDate.has_value());
  EXPECT_FALSE(added.isUpdating);
  EXPECT_EQ(container_.read(currentProfileIdProvider()), added.id);
  QFile file(paths_->getProfilePath(QString::fromStdString(added.id)));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), kDirect);
  // The add view is closed and the profiles page shown.
  EXPECT_EQ(host_.pops, 1);
  EXPECT_EQ(container_.read(currentPageLabelProvider()), PageLabel::profiles);

  // A URL that serves nothing adds nothing; the failure is a notice.
  actions().addProfileFormURL(server_.url(QStringLiteral("missing.yaml")));
  ASSERT_TRUE(spinUntil([&] { return !host_.notices.empty(); }));
  EXPECT_EQ(host_.notices.back(), "HTTP status 404");
  EXPECT_EQ(stored().size(), 1u);
}

TEST_P(PageOverOperationsTest, UpdateAllRefreshesTheGoodAndReportsEveryFailureOnce) {
  serve(QStringLiteral("good.yaml"), kDirect);
  serve(QStringLiteral("gone.yaml"), kDirect);
  serve(QStringLiteral("broken.yaml"), kDirect);
  const Profile good = add(QStringLiteral("good.yaml"));
  const Profile gone = add(QStringLiteral("gone.yaml"));
  const Profile broken = add(QStringLiteral("broken.yaml"));
  Profile local;
  local.id = "local";
  local.label = "Local";
  ops_->setProfile(local);
  ASSERT_EQ(stored().size(), 4u);
  // Meanwhile one subscription disappears and another turns invalid.
  ASSERT_TRUE(QFile::remove(QDir(served()).filePath(QStringLiteral("gone.yaml"))));
  serve(QStringLiteral("broken.yaml"), "invalid: [\n");
  serve(QStringLiteral("good.yaml"), kDirect + "# v2\n");

  QCoro::waitFor(actions().updateProfilesAsync());

  for (const Profile& p : stored()) EXPECT_FALSE(p.isUpdating) << p.id;
  ASSERT_EQ(backend_->messages.size(), 1);
  // One line per failure, in the order the failures came back.
  const QStringList lines = backend_->messages[0].split(QStringLiteral("\n"), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  const QString goneLine = QString::fromStdString(gone.id) + ": HTTP status 404 ";
  EXPECT_TRUE(lines.contains(goneLine)) << backend_->messages[0].toStdString();
  // The core's own words for the content it refuses.
  const QString brokenLine = lines[0] == goneLine ? lines[1] : lines[0];
  EXPECT_TRUE(brokenLine.startsWith(QString::fromStdString(broken.id) + ": ")) << brokenLine.toStdString();
  EXPECT_GT(brokenLine.size(), QString::fromStdString(broken.id).size() + 3);
  if (!GetParam()) {
    EXPECT_EQ(brokenLine, QString::fromStdString(broken.id) + ": yaml: line 1: bad ");
  }
  // The good one was written anew; the failed ones kept their old file.
  QFile file(paths_->getProfilePath(QString::fromStdString(good.id)));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), kDirect + "# v2\n");
  QFile old(paths_->getProfilePath(QString::fromStdString(broken.id)));
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  EXPECT_EQ(old.readAll(), kDirect);
  EXPECT_EQ(getProfile(stored(), "local")->lastUpdateDate, std::nullopt) << "a file profile is not downloaded";
}

// A card's Sync while a node is picked and the auto-update switch turned:
// what was stored meanwhile stays, whether the download succeeds (the new
// file and time arrive) or fails (only the flag goes, the old file stays).
TEST_P(PageOverOperationsTest, ASyncKeepsWhatWasStoredWhileItDownloaded) {
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "served" : "gone");
    const QString name = present ? QStringLiteral("served.yaml") : QStringLiteral("gone.yaml");
    serve(name, kDirect);
    const Profile added = add(name);
    if (present) {
      serve(name, kDirect + "# v2\n");
    } else {
      ASSERT_TRUE(QFile::remove(QDir(served()).filePath(name)));
    }
    host_.notices.clear();
    auto syncing = actions().updateProfileAsync(added.id);
    Profile picked = *getProfile(stored(), added.id);
    EXPECT_TRUE(picked.isUpdating);
    picked.selectedMap["Proxy"] = "b";
    picked.autoUpdate = !picked.autoUpdate;
    ops_->setProfile(picked);
    QCoro::waitFor(std::move(syncing));

    const auto now = getProfile(stored(), added.id);
    ASSERT_TRUE(now.has_value());
    EXPECT_FALSE(now->isUpdating);
    EXPECT_EQ(now->selectedMap, picked.selectedMap);
    EXPECT_EQ(now->autoUpdate, picked.autoUpdate);
    QFile file(paths_->getProfilePath(QString::fromStdString(added.id)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), present ? kDirect + "# v2\n" : kDirect);
    if (present) {
      EXPECT_TRUE(host_.notices.empty());
      EXPECT_GE(now->lastUpdateDate, added.lastUpdateDate);
    } else {
      EXPECT_EQ(host_.notices, std::vector<QString>{QStringLiteral("HTTP status 404")});
      EXPECT_EQ(now->lastUpdateDate, added.lastUpdateDate);
    }
  }
}

TEST_P(PageOverOperationsTest, DeleteOnlyAfterConfirmRemovesTheProfileAndItsFile) {
  serve(QStringLiteral("a.yaml"), kDirect);
  serve(QStringLiteral("b.yaml"), kDirect);
  const Profile a = add(QStringLiteral("a.yaml"));
  const Profile b = add(QStringLiteral("b.yaml"));
  const QString file = paths_->getProfilePath(QString::fromStdString(a.id));
  ASSERT_TRUE(QFile::exists(file));

  backend_->answer = false;
  QCoro::waitFor(actions().deleteProfileAsync(a.id));
  EXPECT_EQ(stored().size(), 2u);
  backend_->answer = true;
  QCoro::waitFor(actions().deleteProfileAsync(a.id));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(backend_->messages.size(), 2);
  // The current profile went: the first one left takes its place.
  EXPECT_EQ(container_.read(currentProfileIdProvider()), b.id);
  EXPECT_TRUE(spinUntil([&] { return !QFile::exists(file); }));
}

TEST_P(PageOverOperationsTest, TheSheetsOrderIsStoredWithChangesMadeMeanwhile) {
  for (const char* id : {"1", "2", "3"}) {
    Profile p;
    p.id = id;
    p.label = std::string("P") + id;
    ops_->setProfile(p);
  }
  // While the sheet is open, "2" is renamed elsewhere.
  Profile renamed = *getProfile(stored(), "2");
  renamed.label = "Renamed";
  ops_->setProfile(renamed);
  actions().setProfilesOrder({QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("2")});
  std::vector<std::string> ids;
  for (const Profile& p : state_.config.profiles) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(getProfile(stored(), "2")->label, "Renamed");
}

INSTANTIATE_TEST_SUITE_P(Cores, PageOverOperationsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RealCore" : "StandInCore"; });

}  // namespace
}  // namespace norvane::profiles
