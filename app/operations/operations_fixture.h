// Test fixture: the operations over a core link in a temporary data folder
// (the stand-in core or the real NorvaneCore), with a recording controller,
// debounces driven by hand and a loopback file server for subscriptions.
#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <memory>

#include "app/builder/config_builder.h"
#include "app/common/app_error.h"
#include "app/common/manual_timer_source.h"
#include "app/core/core_controller.h"
#include "app/core/fake_core_fixture.h"
#include "app/http/http_server_fixture.h"
#include "app/http/request.h"
#include "app/models/app_path.h"
#include "app/models/atomic_file.h"
#include "app/operations/desktop_upkeep.h"
#include "app/operations/profile_operations.h"
#include "app/operations/settings_applier.h"
#include "app/profiles/profile_files.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/container.h"
#include "app/providers/selectors.h"

namespace norvane {

// The controller as the operations see it: every call recorded, the guarded
// runner keeping what it would have shown.
class RecordingHost : public OperationsHost {
 public:
  // The step is really run, so the operation under test goes its full way. A failure lands in
  // `warnings` as "<title>===> <error>" and, unless it is quiet, in `notices` too; `silence` is
  // not looked at, so a notice and a dialog cannot be told apart here.
  QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options) override {
    // Counted before the step runs, so failed runs count as well.
    if (options.needLoading) ++loadingRuns;
    const auto outcome = co_await step();
    if (outcome) co_return true;
    warnings.push_back(options.title + QStringLiteral("===> ") + outcome.error().describe());
    if (!outcome.error().quiet()) notices.push_back(outcome.error().text());
    co_return false;
  }
  QCoro::Task<Outcome<void>> restartCore() override {
    ++restarts;
    co_return Outcome<void>{};
  }
  QCoro::Task<Outcome<void>> updateGroups() override {
    ++groupUpdates;
    co_return groupsOutcome;
  }
  void refreshPanelApiRouteForRuntimeProxy() override { ++routeRefreshes; }
  void addCheckIpNumDebounce() override { ++ipChecks; }
  void clearDelay() override { ++delayClears; }
  void updateStatus(bool start) override { statusCalls.push_back(start); }
  void popToFirstPage() override { ++pops; }
  bool isMounted() const override { return mounted; }
  void showNotifier(const QString& text) override { notices.push_back(text); }
  void showMessage(const QString& text) override { messages.push_back(text); }
  QCoro::Task<bool> listening() override { co_return listens; }
  void runLost(const QString& reason) override { lostRuns.push_back(reason); }

  // Success by default; a test puts an error here to make the group refresh fail after a set-up
  // that went through.
  Outcome<void> groupsOutcome;
  bool mounted = true;
  int loadingRuns = 0, restarts = 0, groupUpdates = 0, routeRefreshes = 0, ipChecks = 0, delayClears = 0, pops = 0;
  std::vector<bool> statusCalls;
  std::vector<QString> notices;
  std::vector<QString> warnings;
  std::vector<QString> messages;
  std::vector<QString> lostRuns;
  bool listens = true;
};

// python3's own http.server over a folder the test fills (404 for the rest).
class FolderServer {
 public:
  // Port 0 lets the system choose a port, which is then read from the line the server prints at
  // its start ("port 40123" gives 40123). `-u` keeps python from holding that line back in its
  // buffer, which would use up the 5 s wait. False when the process does not start, says nothing
  // in time or prints no port.
  bool start(const QString& folder) {
    process_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("0"),
                    QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), folder});
    if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(5000)) return false;
    const auto match = QRegularExpression(QStringLiteral("port (\\d+)")).match(process_.readLine());
    port_ = match.hasMatch() ? match.captured(1).toInt() : 0;
    return port_ > 0;
  }
  // Killed and waited for, so that the QProcess is not destroyed while its process still runs.
  ~FolderServer() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  QString url(const QString& name) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(name); }

 private:
  QProcess process_;
  int port_ = 0;
};

// Listening without a port number makes the system choose one. The probe closes on return, so the
// number is not reserved. 0 when listening fails.
inline quint16 freeLoopbackPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost)) return 0;
  return probe.serverPort();
}

// SetUp prepares folders, state and panel hooks; the core and the operations are made by link(),
// so the pointers below are null until then.
class OperationsTest : public FakeCoreTest {
 protected:
  void SetUp() override {
    FakeCoreTest::SetUp();
    // gtest calls TearDown even after a skipped set-up, which is why core_ is checked for null
    // there.
    if (IsSkipped()) return;
    paths_ = std::make_unique<AppPath>(QDir(dir_.path()).filePath(QStringLiteral("support")), dir_.path(), QString());
    assets_ = QDir(dir_.path()).filePath(QStringLiteral("assets"));
    QDir().mkpath(assets_);
    for (const char* name : {"GEOIP.harlixdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"}) {
      ASSERT_TRUE(writeFileAtomically(QDir(assets_).filePath(QString::fromLatin1(name)), "geo"));
    }
    state_.appState.coreStatus = CoreStatus::connected;
    // The hooks read the members when they are called, so a test can change offline_ or binding_
    // after link() too. The hooks left empty read as no API route and no skipped profile.
    panel_.offlineMode = [this] { return offline_; };
    panel_.readBinding = [this] { return binding_; };
    panel_.clearBoundProfileId = [this] { binding_.boundProfileId.reset(); };
  }
  void TearDown() override {
    // Tasks left running (a deletion's answer comes up to 0.2 s late) end
    // before the objects they use go.
    spinUntil([] { return false; }, 400);
    if (core_) await(core_->destroy());
    // Users go before what they use: the upkeep and the profile operations, then the applier, then
    // the builder, whose functions hold a bare pointer to the core, then the files, and the core
    // last.
    upkeep_.reset();
    ops_.reset();
    settings_.reset();
    builder_.reset();
    files_.reset();
    core_.reset();
    FakeCoreTest::TearDown();
  }

  // Links the core (the real one when `real`); false when it cannot run here.
  bool link(bool real, QString* why) {
    CoreLinkOptions o = options();
    if (real) {
      o.corePath = QStringLiteral(NORVANE_CORE_BIN);
      o.answerWait = std::chrono::milliseconds(10000);
      if (!QFile::exists(o.corePath)) {
        *why = QStringLiteral("NorvaneCore is not built in this build folder");
        return false;
      }
    }
    CoreService& service = makeService(o);
    core_ = std::make_unique<CoreController>(service, *paths_, assets_);
    // Connect, initialise, then build the operations on top. A failure here leaves core_ set and
    // the rest null, which TearDown can handle.
    auto connected = await(core_->preload());
    if (!connected) {
      *why = QStringLiteral("the core does not connect: ") + connected.error().describe();
      return false;
    }
    if (!await(core_->init(14))) {
      *why = QStringLiteral("the core does not answer initTravine");
      return false;
    }
    files_ = std::make_unique<ProfileFiles>(*paths_, request_, *core_);
    CoreController* core = core_.get();
    builder_ = std::make_unique<ConfigBuilder>(
        state_, *paths_, [core](std::string id) { return core->getConfig(std::move(id)); },
        [core](SetupParams params, std::function<QCoro::Task<>()> preload) {
          return core->setupConfig(std::move(params), std::move(preload));
        });
    settings_ = std::make_unique<SettingsApplier>(
        host_, container_, *builder_, *core_, *files_, [this] { return authorize(); }, panel_, timers_);
    ops_ = std::make_unique<ProfileOperations>(host_, container_, *settings_, *files_, *core_, *paths_, pickers_,
                                               panel_, timers_);
    // The upkeep keeps its own copy of links_, so later changes to the member do not reach it. The
    // timers are shared with the applier and the profile operations, so one advance() moves the
    // time for them together.
    upkeep_ = std::make_unique<DesktopUpkeep>(host_, container_, *core_, links_, timers_);
    return true;
  }

  QCoro::Task<AuthorizeCode> authorize() {
    ++authorizations_;
    co_return authorizeCode_;
  }

  TravineConfig overrides() { return container_.read(patchTravineConfigProvider()); }
  void setOverrides(const std::function<void(TravineConfig&)>& change) {
    updatePatchTravineConfig(container_, [&](const TravineConfig& config) -> std::optional<TravineConfig> {
      TravineConfig next = config;
      change(next);
      return next;
    });
  }
  // Matches the exact method name and keeps the order of recording. For a call that was not
  // awaited, wait with spinUntil before counting, since its line may not be there yet.
  std::vector<Json> recordedMethod(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& line : recorded()) {
      if (line.value("method", "") == method) out.push_back(line);
    }
    return out;
  }

  // The order of declaration matters: container_ is built on state_, and the operations at the end
  // refer to the members above them.
  GlobalState state_;
  ProviderContainer container_{state_};
  RecordingHost host_;
  ManualTimerSource timers_;
  PanelLink panel_;
  bool offline_ = false;
  ManagedBinding binding_;
  ProfilePickers pickers_;
  DesktopLinks links_;
  AuthorizeCode authorizeCode_ = AuthorizeCode::none;
  int authorizations_ = 0;
  std::unique_ptr<AppPath> paths_;
  QString assets_;
  Request request_;
  std::unique_ptr<CoreController> core_;
  std::unique_ptr<ProfileFiles> files_;
  std::unique_ptr<ConfigBuilder> builder_;
  std::unique_ptr<SettingsApplier> settings_;
  std::unique_ptr<ProfileOperations> ops_;
  std::unique_ptr<DesktopUpkeep> upkeep_;
};

}  // namespace norvane
