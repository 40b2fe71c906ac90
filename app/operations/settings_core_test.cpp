// Settings and profiles reaching the real NorvaneCore: a subscription
// downloaded from a loopback server and run, run-time settings applied to
// the running core, a failed set-up tried again, a taken port reported.
#include <QDateTime>
#include <QStandardPaths>

#include "app/operations/operations_fixture.h"

namespace norvane {
namespace {

// The profiles carry their own DNS section, so no geodata is needed (the test
// data folder has none).
const QByteArray kDirect = "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - MATCH,DIRECT\n";
const QByteArray kRejectLoopback =
    "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nrules:\n  - IP-CIDR,127.0.0.1/32,REJECT\n  - MATCH,DIRECT\n";

struct Fetch {
  bool ok = false;
  QByteArray body;
};

// One GET through the core's mixed port.
Fetch fetchThrough(quint16 proxyPort, const QString& url) {
  // curl runs as a separate process with its own limit of 5 s, shorter than the 10 s wait below,
  // so a connection that hangs ends as a curl error. With -f an HTTP status of 400 or above counts
  // as a failure too.
  QProcess curl;
  curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("--max-time"), QStringLiteral("5"),
                                      QStringLiteral("-x"), QStringLiteral("http://127.0.0.1:%1").arg(proxyPort), url});
  if (!curl.waitForStarted(3000)) return {};
  spinUntil([&] { return curl.state() == QProcess::NotRunning; }, 10000);
  // The exit code means something only after a normal exit, so both are checked.
  return {curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0, curl.readAllStandardOutput()};
}

class RealCoreOperationsTest : public OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    // A skip in the base SetUp returns from that function only; without this check the set-up here
    // would go on.
    if (IsSkipped()) return;
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) GTEST_SKIP() << "curl is needed";
    ASSERT_TRUE(QDir().mkpath(served()));
    if (!server_.start(served())) GTEST_SKIP() << "python3's http.server does not start";
    QString why;
    if (!link(true, &why)) GTEST_SKIP() << why.toStdString();
    port_ = freeLoopbackPort();
    // Set before a profile is added, so the first set-up already carries the port that the fetches
    // use.
    setOverrides([this](TravineConfig& c) { c.mixedPort = port_; });
  }

  QString served() const { return QDir(dir_.path()).filePath(QStringLiteral("served")); }
  // Serving the same name again replaces what the same URL returns, which is how a test changes a
  // subscription.
  void serve(const QString& name, const QByteArray& body) {
    ASSERT_TRUE(writeFileAtomically(QDir(served()).filePath(name), body));
  }
  // Adds the served file as a profile (it becomes current) and applies it.
  Profile addAndApply(const QString& name) {
    // EXPECT is used throughout because ASSERT needs a function returning void. A missing profile
    // therefore yields an empty one, and the test goes on.
    await(ops_->addProfileFormURL(server_.url(name), true));
    const auto profile = getProfile(container_.read(profilesProvider()), container_.read(currentProfileIdProvider()));
    EXPECT_TRUE(profile.has_value()) << (host_.notices.empty() ? "" : host_.notices.back().toStdString());
    EXPECT_TRUE(await(ops_->applyProfile(true)).has_value());
    EXPECT_TRUE(host_.notices.empty()) << host_.notices.front().toStdString();
    return profile.value_or(Profile{});
  }
  // Must come after addAndApply, so that the listeners open with the test's port. The state needs
  // the run as well: checkNeedSetup and the listener check do nothing unless isStart() holds.
  void startRun() {
    ASSERT_TRUE(await(core_->startListener()));
    state_.startTime = QDateTime::currentDateTime().addSecs(-1);
  }

  FolderServer server_;
  // Keeps its first value when a test moves the core to another port, so the old port can still be
  // probed.
  quint16 port_ = 0;
};

TEST_F(RealCoreOperationsTest, UpdatedSubscriptionIsWhatTheCoreRuns) {
  serve(QStringLiteral("sub.yaml"), kDirect);
  const Profile added = addAndApply(QStringLiteral("sub.yaml"));
  ASSERT_EQ(state_.lastSetupState, state_.getSetupState(added.id));
  startRun();
  // The fetched target is the subscription file itself, so the expected body is the profile's own
  // text.
  EXPECT_EQ(fetchThrough(port_, server_.url(QStringLiteral("sub.yaml"))).body, kDirect);

  serve(QStringLiteral("sub.yaml"), kRejectLoopback);
  ASSERT_TRUE(await(ops_->updateProfile(added, ProfileOperations::UpdateKind::sync)).has_value());
  // `added` is a copy from before the update, so the stored profile is read again for its new
  // date.
  const auto updated = getProfile(container_.read(profilesProvider()), added.id);
  ASSERT_TRUE(updated && updated->lastUpdateDate);
  EXPECT_NE(updated->lastUpdateDate, added.lastUpdateDate);
  // The current profile is applied again, quietly, 600 ms later.
  EXPECT_TRUE(ops_->isPending(FunctionTag::applyProfile));
  // Advancing only fires the debounce timer; the set-up it starts still has to finish, hence the
  // two waits before the fetch.
  timers_.advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(spinUntil([&] { return state_.lastSetupState == state_.getSetupState(added.id); }, 10000));
  ASSERT_TRUE(spinUntil([&] { return host_.groupUpdates == 2; }, 10000));
  EXPECT_FALSE(fetchThrough(port_, server_.url(QStringLiteral("sub.yaml"))).ok);
  EXPECT_TRUE(host_.notices.empty());
}

TEST_F(RealCoreOperationsTest, RunTimeSettingsReachTheRunningCore) {
  serve(QStringLiteral("sub.yaml"), kRejectLoopback);
  addAndApply(QStringLiteral("sub.yaml"));
  startRun();
  const QString target = server_.url(QStringLiteral("sub.yaml"));
  // The fetch has to fail first, or its success after the mode change would prove nothing.
  ASSERT_FALSE(fetchThrough(port_, target).ok) << "rule mode rejects loopback targets";

  // Direct mode passes over the rules, so the same target gets through although the profile still
  // rejects it.
  setOverrides([](TravineConfig& c) { c.mode = Mode::direct; });
  await(settings_->updateTravineConfig());
  EXPECT_EQ(fetchThrough(port_, target).body, kRejectLoopback);

  const quint16 moved = freeLoopbackPort();
  setOverrides([moved](TravineConfig& c) { c.mixedPort = moved; });
  await(settings_->updateTravineConfig());
  EXPECT_EQ(fetchThrough(moved, target).body, kRejectLoopback);
  EXPECT_FALSE(fetchThrough(port_, target).ok) << "the old port is closed";
  EXPECT_TRUE(host_.notices.empty()) << host_.notices.front().toStdString();
  EXPECT_EQ(host_.loadingRuns, 4);  // the add, its set-up, and each update
}

TEST_F(RealCoreOperationsTest, TakenPortIsReportedAndTheRunGoesOn) {
  serve(QStringLiteral("sub.yaml"), kDirect);
  addAndApply(QStringLiteral("sub.yaml"));
  startRun();
  QTcpServer holder;
  // No port is given, so the system picks a free one, and `holder` keeps it until the test ends.
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));

  setOverrides([&holder](TravineConfig& c) { c.mixedPort = holder.serverPort(); });
  await(settings_->updateTravineConfig());
  // The notice comes from checkListener: the core accepts the update, then startListener returns
  // false for the held port and the port conflict text is returned as the failure.
  ASSERT_EQ(host_.notices, std::vector<QString>{QStringLiteral("Please enter a different port")});

  const quint16 next = freeLoopbackPort();
  setOverrides([next](TravineConfig& c) { c.mixedPort = next; });
  await(settings_->updateTravineConfig());
  // Still the one notice from before, so the second update raised none.
  EXPECT_EQ(host_.notices.size(), 1u);
  EXPECT_EQ(fetchThrough(next, server_.url(QStringLiteral("sub.yaml"))).body, kDirect);
}

TEST_F(RealCoreOperationsTest, FailedSetupIsTriedAgainWithTheSameInputs) {
  serve(QStringLiteral("sub.yaml"), kDirect);
  addAndApply(QStringLiteral("sub.yaml"));
  startRun();
  // Forgets the set-up made by addAndApply. Otherwise the record would match the current inputs
  // and checkNeedSetup would schedule nothing.
  state_.lastSetupState.reset();
  // "config.yaml" cannot be written while a folder holds its name.
  ASSERT_TRUE(QFile::remove(paths_->configFilePath()));
  // The file has to go first, since a folder cannot be made over it.
  ASSERT_TRUE(QDir().mkpath(paths_->configFilePath()));
  await(settings_->setupTravineConfig());
  ASSERT_EQ(host_.notices.size(), 1u);
  // The failure returns from runSetupTravineConfig before the line that records the state.
  EXPECT_FALSE(state_.lastSetupState.has_value());

  settings_->checkNeedSetup();
  ASSERT_TRUE(settings_->isPending(FunctionTag::setupTravineConfig));
  // The obstacle goes before the timer fires, while profile and settings stay untouched, so the
  // retry runs with the same inputs.
  ASSERT_TRUE(QDir(paths_->configFilePath()).removeRecursively());
  timers_.advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(spinUntil([&] { return state_.lastSetupState.has_value(); }, 10000));
  EXPECT_TRUE(QFileInfo(paths_->configFilePath()).isFile());
  // The recorded state now equals the current one, so this check leaves no call pending.
  settings_->checkNeedSetup();
  EXPECT_FALSE(settings_->isPending(FunctionTag::setupTravineConfig));
  EXPECT_EQ(fetchThrough(port_, server_.url(QStringLiteral("sub.yaml"))).body, kDirect);
}

TEST_F(RealCoreOperationsTest, UpdatePassesFollowTheirRules) {
  serve(QStringLiteral("a.yaml"), kDirect);
  serve(QStringLiteral("c.yaml"), kDirect);
  const QDateTime now = QDateTime::currentDateTime();
  struct Entry {
    const char* id;
    const char* file;  // "" for a file profile
    bool autoUpdate;
    std::optional<QDateTime> lastUpdate;
  };
  // The order matters: b must fail between a and c for the manual pass, and the checks below reach
  // f and g as entries[5] and entries[6].
  const std::vector<Entry> entries = {
      {"a", "a.yaml", true, std::nullopt},          // due, served
      {"b", "gone-b.yaml", true, std::nullopt},     // due, 404
      {"c", "c.yaml", true, std::nullopt},          // due, served
      {"d", "", true, std::nullopt},                // file profile
      {"e", "a.yaml", false, std::nullopt},         // automatic updates off
      {"f", "a.yaml", true, now.addSecs(-60)},      // updated a minute ago
      {"g", "gone-g.yaml", true, now.addDays(-2)},  // overdue, 404
  };
  std::vector<Profile> profiles;
  for (const Entry& entry : entries) {
    Profile p = Profile::normal(std::string(entry.id),
                                *entry.file ? server_.url(QString::fromLatin1(entry.file)).toStdString() : "");
    // Fixed ids let `stamp` find each profile by its letter.
    p.id = entry.id;
    p.autoUpdate = entry.autoUpdate;
    p.lastUpdateDate = entry.lastUpdate;
    profiles.push_back(p);
  }
  ops_->setProfiles(profiles);
  const auto stamp = [&](const char* id) {
    return getProfile(container_.read(profilesProvider()), id)->lastUpdateDate;
  };

  // The manual pass: a, then b fails and ends it.
  const auto all = await(ops_->updateProfiles());
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(stamp("a").has_value());
  EXPECT_FALSE(stamp("c").has_value()) << "nothing after the first failure";
  const auto aStamp = stamp("a");

  // The automatic pass: every due one; one warning line per failure.
  logs_.clear();
  await(ops_->autoUpdateProfiles());
  EXPECT_EQ(stamp("a"), aStamp) << "a was updated just now";
  EXPECT_TRUE(stamp("c").has_value());
  EXPECT_FALSE(stamp("d").has_value());
  EXPECT_FALSE(stamp("e").has_value());
  // f is not due yet and g fails with 404, so both keep the dates they started with.
  EXPECT_EQ(stamp("f"), entries[5].lastUpdate);
  EXPECT_EQ(stamp("g"), entries[6].lastUpdate);
  std::vector<std::string> warnings;
  for (const Log& log : logs_) {
    if (log.logLevel == LogLevel::warning) warnings.push_back(log.payload);
  }
  // One line for b and one for g. The failure of b in the manual pass is not among them, because
  // the log was cleared after it.
  EXPECT_EQ(warnings, (std::vector<std::string>{"[APP] HTTP status 404", "[APP] HTTP status 404"}));
}

TEST_F(RealCoreOperationsTest, OfflinePassesDownloadNothing) {
  offline_ = true;
  // The file really is served, so a pass that ignored the offline flag would set a date and write
  // the profile file.
  serve(QStringLiteral("a.yaml"), kDirect);
  Profile p = Profile::normal(std::string("a"), server_.url(QStringLiteral("a.yaml")).toStdString());
  // Starts as if an update were under way, to show that the offline path clears the flag as well.
  p.isUpdating = true;
  ops_->setProfiles({p});
  ASSERT_TRUE(await(ops_->updateProfile(p, ProfileOperations::UpdateKind::sync)).has_value());
  const auto stored = getProfile(container_.read(profilesProvider()), p.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->isUpdating);
  EXPECT_FALSE(stored->lastUpdateDate.has_value());
  EXPECT_FALSE(QFile::exists(paths_->getProfilePath(QString::fromStdString(p.id))));
  ASSERT_TRUE(await(ops_->updateProfiles()).has_value());
  EXPECT_FALSE(getProfile(container_.read(profilesProvider()), p.id)->lastUpdateDate.has_value());
}

}  // namespace
}  // namespace norvane
