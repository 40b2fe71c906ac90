// The core link, facade, events, recovery and profile download together,
// against the stand-in core (and the real NorvaneCore when it is built).
#include <signal.h>

#include <QProcess>
#include <QTcpServer>

#include "app/common/app_error.h"
#include "app/core/core_controller.h"
#include "app/core/core_manager.h"
#include "app/core/fake_core_fixture.h"
#include "app/http/http_server_fixture.h"
#include "app/http/request.h"
#include "app/models/app_path.h"
#include "app/models/atomic_file.h"
#include "app/profiles/profile_files.h"

namespace norvane {
namespace {

// The app state around the core: status, restart mark, what the events
// brought, and a restart that connects and initialises a new core.
class FlowHost : public CoreManagerHost {
 public:
  // Keeps only a reference: the controller must outlive this host, so the tests declare `core`
  // before `host`.
  explicit FlowHost(CoreController& core) : core_(core) {}
  // Reading the mark also clears it, so one restart answers true at most once.
  bool takeCoreRestartMark() override { return std::exchange(restartMark_, false); }
  bool isForeground() const override { return false; }
  void showNotifier(const QString&) override {}
  CoreStatus coreStatus() const override { return status; }
  void setCoreStatus(CoreStatus s) override { status = s; }
  bool isStart() const override { return true; }
  QCoro::Task<> cleanupRuntimeAfterCoreDisconnected() override { co_return; }
  QCoro::Task<> shutdownCore() override { co_await core_.shutdown(); }
  // The mark goes up before the old core is shut down and comes down on both ways out, so
  // takeCoreRestartMark() can answer true only while a restart is under way.
  QCoro::Task<Outcome<void>> restartCore(bool) override {
    restartMark_ = true;
    co_await core_.shutdown();
    status = CoreStatus::connecting;
    auto connected = co_await core_.preload();
    // On a failed connect `restarts` stays as it was, so a test that waits for the count runs into
    // its time limit instead of passing on a half-done restart.
    if (!connected) {
      restartMark_ = false;
      status = CoreStatus::disconnected;
      co_return std::unexpected(connected.error());
    }
    status = CoreStatus::connected;
    co_await core_.init(14);
    // Counted after init() has returned. The status turns connected earlier, so the status alone
    // does not tell that the restart is over.
    ++restarts;
    restartMark_ = false;
    co_return Outcome<void>{};
  }
  void addLog(const Log& log) override { logs.push_back(log); }
  void addRequest(const TrackerInfo& info) override { requests.push_back(info); }
  void setDelay(const Delay& delay) override { delays.push_back(delay); }
  void updateGroupsDebounce() override {}
  QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(std::string name) override {
    co_return co_await core_.getExternalProvider(name);
  }
  void setProvider(const std::optional<ExternalProvider>& provider) override { providers.push_back(provider); }
  void startLog() override { core_.startLog(); }
  void stopLog() override { core_.stopLog(); }

  CoreStatus status = CoreStatus::connecting;
  int restarts = 0;
  std::vector<Log> logs;
  std::vector<TrackerInfo> requests;
  std::vector<Delay> delays;
  // Keeps empty answers too, so a test can tell a lookup that found nothing from one that never
  // ran.
  std::vector<std::optional<ExternalProvider>> providers;

 private:
  CoreController& core_;
  bool restartMark_ = false;
};

class CoreFlowTest : public FakeCoreTest {
 protected:
  void SetUp() override {
    FakeCoreTest::SetUp();
    // A skip inside the base SetUp() only leaves that function, so this one has to ask before it
    // goes on.
    if (IsSkipped()) return;
    paths_ = std::make_unique<AppPath>(QDir(dir_.path()).filePath(QStringLiteral("support")), dir_.path(), QString());
    const QString assets = QDir(dir_.path()).filePath(QStringLiteral("assets"));
    QDir().mkpath(assets);
    for (const char* name : {"GEOIP.harlixdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"}) {
      ASSERT_TRUE(writeFileAtomically(QDir(assets).filePath(QString::fromLatin1(name)), "geo"));
    }
    assets_ = assets;
  }

  std::unique_ptr<AppPath> paths_;
  QString assets_;
};

// Walks one profile through its whole life: download, setup, listener, events, a killed core, the
// restart, and the final shutdown. Each stage needs the state left by the one before, hence the
// ASSERTs where going on would make no sense.
TEST_F(CoreFlowTest, ProfileToListenerToEventsAndBackAfterACrash) {
  LoopbackHttpServer server;
  if (!server.start(QStringLiteral(NORVANE_HTTP_TESTDATA "/http_server.py"))) GTEST_SKIP() << "no HTTP server";
  CoreEventManager events;
  CoreLinkOptions o = options();
  // The sink holds `events` by reference, so the event manager has to be there for as long as the
  // link can deliver.
  o.eventSink = [&events](const CoreEvent& event) { events.sendEvent(event); };
  CoreService& service = makeService(o);
  CoreController core(service, *paths_, assets_);
  FlowHost host(core);
  CoreRecoveryTimings timings;
  // A 20 ms step, against the 10 s that the test allows for the whole restart below.
  timings.attemptStep = std::chrono::milliseconds(20);
  CoreManager manager(host, events, true, timings);

  ASSERT_TRUE(await(core.preload()).has_value());
  // Set by hand because preload() is called directly here; in a restart restartCore() does it.
  host.status = CoreStatus::connected;
  ASSERT_TRUE(await(core.init(14)));

  Request request;
  ProfileFiles files(*paths_, request, core);
  Profile profile = Profile::normal(std::nullopt, server.url(QStringLiteral("/sub")).toString().toStdString());
  auto downloaded = await(files.update(profile));
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().describe().toStdString();
  // QFile::copy() does not overwrite, so this also needs the configuration file to be absent so
  // far.
  ASSERT_TRUE(QFile::copy(paths_->getProfilePath(QString::fromStdString(downloaded->id)), paths_->configFilePath()));
  // An empty text means that the core took the configuration.
  EXPECT_EQ(await(core.setupConfig(SetupParams{{{"Proxy", "node"}}, "http://t"})), "");
  EXPECT_TRUE(await(core.startListener()));

  // Only the provider is waited for. The log, request and delay checks below look once, so they
  // count on those events having arrived by then.
  ASSERT_TRUE(spinUntil([&] { return !host.providers.empty(); }));
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_EQ(host.logs[0].payload, "listener started");
  ASSERT_EQ(host.requests.size(), 1u);
  EXPECT_EQ(host.requests[0].metadata.host, "example.com");
  ASSERT_EQ(host.delays.size(), 1u);
  EXPECT_EQ(host.delays[0].value, 42);
  ASSERT_TRUE(host.providers[0].has_value());
  EXPECT_EQ(host.providers[0]->name, "provider-a");

  // Read before the kill, to compare with the new core's pid. SIGKILL cannot be caught, so the
  // core gets no chance to say goodbye and the link must notice the loss by itself.
  const qint64 firstPid = *service.corePid();
  ::kill(static_cast<pid_t>(firstPid), SIGKILL);
  // Asks for exactly one restart: a second one before the check would make the count 2 and fail
  // the test.
  ASSERT_TRUE(spinUntil([&] { return host.restarts == 1 && host.status == CoreStatus::connected; }, 10000));
  EXPECT_EQ(manager.attempts(), 1);
  ASSERT_TRUE(service.corePid().has_value());
  EXPECT_NE(*service.corePid(), firstPid);
  // An answer to a call shows that the link works with the new process, not just that a process
  // exists.
  EXPECT_EQ(await(core.getMemory()), 1234);

  const qint64 secondPid = *service.corePid();
  // The pid and the socket path are taken while the core still runs, as the checks after destroy()
  // need them.
  const QString socket = service.socketPath();
  await(core.destroy());
  EXPECT_FALSE(QFile::exists(socket));
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has reaped still counts as existing, so this also waits for the reaping.
  EXPECT_TRUE(spinUntil([&] { return ::kill(static_cast<pid_t>(secondPid), 0) != 0; }));
}

// Runs the same chain with the real binary and sends true traffic through it. A missing binary,
// server or curl, or a core that does not connect or initialise, skips the test; after that,
// failures count.
TEST_F(CoreFlowTest, RealCoreAnswersTheChannel) {
  const QString real = QStringLiteral(NORVANE_CORE_BIN);
  if (!QFile::exists(real)) GTEST_SKIP() << "NorvaneCore is not built in this build folder";
  LoopbackHttpServer server;
  if (!server.start(QStringLiteral(NORVANE_HTTP_TESTDATA "/http_server.py"))) GTEST_SKIP() << "no HTTP server";
  CoreEventManager events;
  CoreLinkOptions o = options();
  o.corePath = real;
  o.answerWait = std::chrono::milliseconds(10000);
  o.eventSink = [&events](const CoreEvent& event) { events.sendEvent(event); };
  CoreService& service = makeService(o);
  CoreController core(service, *paths_, assets_);
  FlowHost host(core);
  CoreManager manager(host, events, true);
  auto connected = await(core.preload());
  if (!connected) GTEST_SKIP() << "NorvaneCore does not connect yet: " << connected.error().describe().toStdString();
  if (!await(core.init(14))) GTEST_SKIP() << "NorvaneCore does not answer initTravine yet";
  QTcpServer probe;
  // Listening without a port number lets the system pick a free one. The probe closes again before
  // the core is told to use that port.
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 port = probe.serverPort();
  probe.close();
  const std::string config =
      "mixed-port: " + std::to_string(port) + "\nmode: rule\nlog-level: info\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(writeFileAtomically(paths_->configFilePath(), QByteArray::fromStdString(config)));
  EXPECT_EQ(await(core.setupConfig(SetupParams{{}, "http://127.0.0.1:9/generate_204"})), "");
  EXPECT_TRUE(await(core.isInit()));
  EXPECT_TRUE(await(core.startListener()));

  QProcess curl;
  // curl uses the core's mixed port as its proxy, and the MATCH,DIRECT rule passes the request on
  // to the local server. Its own limit of 5 s ends it before the 10 s wait below does.
  curl.start(QStringLiteral("curl"),
             {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("5"), QStringLiteral("-x"),
              QStringLiteral("http://127.0.0.1:%1").arg(port), server.url(QStringLiteral("/plain")).toString()});
  if (!curl.waitForStarted(3000)) GTEST_SKIP() << "curl is needed";
  ASSERT_TRUE(spinUntil([&] { return curl.state() == QProcess::NotRunning; }, 10000));
  EXPECT_TRUE(curl.readAllStandardOutput().startsWith("mixed-port: 7890\nmode: rule\nproxies:"))
      << curl.readAllStandardError().toStdString();
  // The body alone would look the same without the proxy; the request event is what shows that the
  // traffic went through the core.
  EXPECT_TRUE(spinUntil([&] { return !host.requests.empty(); }, 3000)) << "no request event";
  EXPECT_FALSE(host.logs.empty());
  const QString socket = service.socketPath();
  await(core.destroy());
  EXPECT_FALSE(QFile::exists(socket));
}

}  // namespace
}  // namespace norvane
