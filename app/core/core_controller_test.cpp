/*
 * Checks CoreController over a CoreService link to the fixture's fake core: calls are awaited,
 * their typed answers compared, and the recorded lines parsed to see what was really sent. The
 * fixture lays out a support folder and an assets folder with small geo files under one directory.
 * Tests share the lazily built controller() and await preload() before they expect answers. The
 * silent-core test builds its own link instead, because it needs other link options.
 */
#include "app/core/core_controller.h"

#include <QDirIterator>

#include "app/core/fake_core_fixture.h"
#include "app/models/app_path.h"

namespace norvane {
namespace {

// The controller is declared last, so it is destroyed before the paths it was built from and
// before whatever the base fixture holds.
class CoreControllerTest : public FakeCoreTest {
 protected:
  void SetUp() override {
    FakeCoreTest::SetUp();
    // A skip raised in the base set-up only returns from that function, so this one has to stop by
    // itself or it would go on with a half-made fixture.
    if (IsSkipped()) return;
    paths_ = std::make_unique<AppPath>(QDir(dir_.path()).filePath(QStringLiteral("support")), dir_.path(), QString());
    QDir().mkpath(assets());
    // Each asset holds its own name, such as "asset GEOIP.dat", so a copied file differs from the
    // "mine" that the init test writes.
    for (const char* name : {"GEOIP.harlixdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"}) {
      QFile file(QDir(assets()).filePath(QString::fromLatin1(name)));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QByteArray("asset ") + name);
    }
  }
  QString assets() const { return QDir(dir_.path()).filePath(QStringLiteral("assets")); }
  // Builds the link and the controller on first use, so a test can remove an asset or write a home
  // file before either exists.
  CoreController& controller() {
    if (!controller_) {
      CoreService& service = makeService();
      controller_ = std::make_unique<CoreController>(service, *paths_, assets());
      controller_->setExitApp([this](int code) { exitCode_ = code; });
    }
    return *controller_;
  }
  // Lists only files directly in the folder. A folder that does not exist gives an empty list as
  // well.
  QStringList tempFiles() const {
    QStringList out;
    QDirIterator it(QDir(paths_->homeDirPath()).filePath(QStringLiteral("temp")), QDir::Files);
    while (it.hasNext()) out << it.next();
    return out;
  }

  std::unique_ptr<AppPath> paths_;
  std::unique_ptr<CoreController> controller_;
};

TEST_F(CoreControllerTest, InitCopiesOnlyMissingGeoFilesThenSendsHomeAndVersion) {
  const QString home = paths_->homeDirPath();
  QFile existing(QDir(home).filePath(QStringLiteral("GEOIP.dat")));
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.write("mine");
  // Closing flushes the buffered text to disk before init looks at the folder.
  existing.close();
  CoreController& core = controller();
  ASSERT_TRUE(await(core.preload()).has_value());
  EXPECT_TRUE(await(core.init(14)));
  QFile kept(existing.fileName());
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "mine");
  EXPECT_TRUE(QFile::exists(QDir(home).filePath(QStringLiteral("ASN.mmdb"))));
  const Json line = recorded().at(0);
  EXPECT_EQ(line["method"], "initTravine");
  // The data field is itself a JSON text inside the JSON line, hence the second parse. Comparing
  // parsed values keeps key order and spacing out of the test.
  EXPECT_EQ(Json::parse(line["data"].get<std::string>()), (Json{{"home-dir", home.toStdString()}, {"version", 14}}));
}

// With one asset gone the copy step fails, and the empty record shows that nothing was sent to the
// core. No preload is needed to get that far.
TEST_F(CoreControllerTest, InitEndsTheAppWhenAGeoFileCannotBeCopied) {
  QFile::remove(QDir(assets()).filePath(QStringLiteral("ASN.mmdb")));
  CoreController& core = controller();
  EXPECT_FALSE(await(core.init(14)));
  EXPECT_EQ(exitCode_, 0);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(CoreControllerTest, TypedAnswersFromARunningCore) {
  CoreController& core = controller();
  ASSERT_TRUE(await(core.preload()).has_value());
  EXPECT_TRUE(await(core.isInit()));
  EXPECT_TRUE(await(core.startListener()));
  // The two traffic answers differ in their first number, 10 against 11, so a mix-up between the
  // calls would show.
  EXPECT_EQ(await(core.getTraffic(true)), (Traffic{10, 20}));
  EXPECT_EQ(await(core.getTotalTraffic(false)), (Traffic{11, 20}));
  EXPECT_EQ(await(core.getMemory()), 1234);
  EXPECT_EQ(await(core.changeProxy({"Proxy", "node"})), "");
  auto connections = await(core.getConnections());
  ASSERT_TRUE(connections.has_value());
  EXPECT_TRUE(connections->empty());
  auto provider = await(core.getExternalProvider("p1"));
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(provider->vehicleType, "HTTP");
  EXPECT_EQ(await(core.getExternalProvider("missing")), std::nullopt);
  auto delay = await(core.getDelay("http://t", "node"));
  ASSERT_TRUE(delay.has_value());
  EXPECT_EQ(delay->value, 77);
  bool ran = false;
  auto afterSetup = [&ran]() -> QCoro::Task<> {
    ran = true;
    co_return;
  };
  EXPECT_EQ(await(core.setupConfig(SetupParams{{{"Proxy", "node"}}, "http://t"}, afterSetup)), "");
  EXPECT_TRUE(ran);

  // A loop that matches nothing checks nothing, so the flag makes the test fail when no such line
  // was recorded.
  bool sawChangeProxy = false;
  for (const Json& line : recorded()) {
    if (line["method"] != "changeProxy") continue;
    sawChangeProxy = true;
    EXPECT_EQ(Json::parse(line["data"].get<std::string>()), (Json{{"group-name", "Proxy"}, {"proxy-name", "node"}}));
  }
  EXPECT_TRUE(sawChangeProxy);
}

TEST_F(CoreControllerTest, GroupsStartWithGlobalAndDropMissingMembers) {
  CoreController& core = controller();
  ASSERT_TRUE(await(core.preload()).has_value());
  auto groups = await(core.getProxiesGroups("http://t", {}, {}, ProxiesSortType::none));
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].name, "GLOBAL");
  EXPECT_EQ((*groups)[1].name, "Proxy");
  ASSERT_EQ((*groups)[1].all.size(), 1u);
  EXPECT_EQ((*groups)[1].all[0].name, "node");
  ASSERT_EQ((*groups)[0].all.size(), 2u);  // "ghost" has no record

  // Records without a GLOBAL entry give no value, while an empty object is a valid answer with no
  // groups.
  EXPECT_FALSE(CoreController::buildGroups(Json{{"node", {{"type", "Direct"}}}}).has_value());
  EXPECT_TRUE(CoreController::buildGroups(Json::object())->empty());
}

TEST_F(CoreControllerTest, GetConfigPassesTheCoreErrorAndValidationLeavesNoTempFile) {
  CoreController& core = controller();
  ASSERT_TRUE(await(core.preload()).has_value());
  auto missing = await(core.getConfig("404"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().textStd().find("no such file"), std::string::npos);
  // The profile is created empty, so the port 7890 below has to come from the core's answer and
  // not from the file.
  QFile profile(paths_->getProfilePath(QStringLiteral("1")));
  ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
  profile.close();
  auto config = await(core.getConfig("1"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->json["mixed-port"], 7890);

  EXPECT_EQ(await(core.validateConfig("mode: rule\n")), "");
  EXPECT_EQ(await(core.validateConfigFormBytes("invalid: [")), "yaml: line 1: bad");
  EXPECT_TRUE(tempFiles().isEmpty());
  core.closeConnection("c1");
  // The call above is not awaited, so the event loop is run until its line has been recorded.
  ASSERT_TRUE(spinUntil([&] { return recorded().back()["method"] == "closeConnection"; }));
  EXPECT_EQ(recorded().back()["data"], "c1");
}

TEST_F(CoreControllerTest, SilentCoreGivesDefaults) {
  // Has to be set before preload() launches the process, which takes its environment at that
  // moment.
  qputenv("FAKE_CORE_MODE", "silent");
  CoreLinkOptions o = options();
  // A call without a limit of its own waits this long for an answer, so 200 ms keeps the row of
  // unanswered calls short.
  o.answerWait = std::chrono::milliseconds(200);
  CoreService& service = makeService(o);
  CoreController core(service, *paths_, assets());
  ASSERT_TRUE(await(core.preload()).has_value());
  EXPECT_FALSE(await(core.startListener()));
  EXPECT_EQ(await(core.getTraffic(false)), Traffic{});
  EXPECT_EQ(await(core.getMemory()), 0);
  EXPECT_EQ(await(core.getConfig("1")), Outcome<JsonTree>(JsonTree(Json::object())));
  EXPECT_TRUE(await(core.getExternalProviders()).empty());
  EXPECT_EQ(await(core.validateConfig("x: 1")), "");
  EXPECT_TRUE(tempFiles().isEmpty());
  EXPECT_FALSE(await(core.getConnections()).has_value());  // an empty answer is no JSON
}

TEST_F(CoreControllerTest, DelayTestGivesUpAfterSixSeconds) {
  CoreController& core = controller();
  ASSERT_TRUE(await(core.preload()).has_value());
  // Started after preload(), so the launch of the core does not count towards the measured time.
  QElapsedTimer clock;
  clock.start();
  auto delay = await(core.getDelay("http://t", "slow"));  // the stand-in never answers "slow"
  ASSERT_TRUE(delay.has_value());
  EXPECT_EQ(*delay, (Delay{"slow", "http://t", -1}));
  EXPECT_GE(clock.elapsed(), 6000);
  EXPECT_LT(clock.elapsed(), 9000);
}

}  // namespace
}  // namespace norvane
