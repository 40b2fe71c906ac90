// The controller built over a core link in a temporary support folder, for
// the stand-in core and the real NorvaneCore alike.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "app/common/debouncer.h"
#include "app/controller/app_controller.h"
#include "app/core/core_controller.h"
#include "app/core/core_event_manager.h"
#include "app/core/fake_core_fixture.h"
#include "app/http/request.h"
#include "app/models/app_path.h"
#include "app/models/preferences.h"
#include "app/profiles/profile_files.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"

namespace norvane {

class ControllerTest : public FakeCoreTest {
 protected:
  void SetUp() override {
    FakeCoreTest::SetUp();
    if (IsSkipped()) return;
    paths_ = std::make_unique<AppPath>(QDir(dir_.path()).filePath(QStringLiteral("support")), dir_.path(), dir_.path());
    assets_ = QDir(dir_.path()).filePath(QStringLiteral("assets"));
    QDir().mkpath(assets_);
    for (const char* name : {"GEOIP.harlixdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"}) {
      QFile file(QDir(assets_).filePath(QString::fromLatin1(name)));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QDir().mkpath(paths_->homeDirPath());
    preferences_ = std::make_unique<Preferences>(paths_->sharedPreferencesPath());
  }
  // The core link closes first, as at the app's exit: it answers the calls
  // still pending, and their coroutines resume (on later loop turns) into the
  // controller and its operations, which must still be there.
  void TearDown() override {
    if (core_) await(core_->destroy());
    spinUntil([] { return false; }, 100);
    controller_.reset();
    core_.reset();
    FakeCoreTest::TearDown();
  }

  // Builds the controller over a core link with `o`; `change` adjusts the env.
  AppController& make(CoreLinkOptions o, const std::function<void(ControllerEnv&)>& change = {},
                      ControllerTimings timings = {}) {
    o.eventSink = [this](const CoreEvent& event) { coreEvents_.sendEvent(event); };
    CoreService& service = makeService(std::move(o));
    core_ = std::make_unique<CoreController>(service, *paths_, assets_);
    files_ = std::make_unique<ProfileFiles>(*paths_, Request::instance(), *core_);
    ControllerEnv env;
    env.container = &container_;
    env.service = &service;
    env.core = core_.get();
    env.coreEvents = &coreEvents_;
    env.preferences = preferences_.get();
    env.paths = paths_.get();
    env.profileFiles = files_.get();
    env.exitApp = [this] { ++exits_; };
    env.hardExit = [this] {
      hardExitAt_ = clock_.elapsed();
      ++hardExits_;
    };
    if (change) change(env);
    timings.afterConnectPause = std::chrono::milliseconds(10);
    controller_ = std::make_unique<AppController>(std::move(env), timings);
    QObject::connect(controller_.get(), &AppController::messageRequested,
                     [this](int, const QString& text) { messages_ << text; });
    return *controller_;
  }
  AppController& make() { return make(options()); }

  std::vector<Json> recordedCalls(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& line : recorded()) {
      if (line.value("method", "") != method) continue;
      // The channel carries an action's data as JSON text; tests read it parsed.
      Json call = line;
      if (call.contains("data") && call["data"].is_string()) {
        Json parsed = Json::parse(call["data"].get<std::string>(), nullptr, false);
        if (!parsed.is_discarded()) call["data"] = std::move(parsed);
      }
      out.push_back(std::move(call));
    }
    return out;
  }

  // Points the run's mixed port at one this test holds listening: the
  // stand-in core says yes to every listener, and the port stays ours.
  void useOwnMixedPort() {
    ASSERT_TRUE(ownMixedPort_.listen(QHostAddress::LocalHost));
    const quint16 port = ownMixedPort_.serverPort();
    updatePatchTravineConfig(container_, [port](const TravineConfig& config) -> std::optional<TravineConfig> {
      TravineConfig next = config;
      next.mixedPort = port;
      return next;
    });
  }

  void addProfile(const std::string& id, const std::string& yaml) {
    Profile profile;
    profile.id = id;
    profile.label = id;
    container_.set(profilesProvider(), std::vector<Profile>{profile});
    container_.set(currentProfileIdProvider(), id);
    QDir().mkpath(paths_->profilesPath());
    QFile file(paths_->getProfilePath(QString::fromStdString(id)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(yaml));
  }

  QTcpServer ownMixedPort_;
  GlobalState state_;
  ProviderContainer container_{state_};
  CoreEventManager coreEvents_;
  std::unique_ptr<AppPath> paths_;
  QString assets_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<CoreController> core_;
  std::unique_ptr<ProfileFiles> files_;
  std::unique_ptr<AppController> controller_;
  QStringList messages_;
  int exits_ = 0;
  std::atomic<int> hardExits_{0};
  std::atomic<qint64> hardExitAt_{0};
  QElapsedTimer clock_;
};

}  // namespace norvane
