// Test fixture: the fallback engine service over the real NorvaneCore, run
// in a temporary data folder, and a Shadowsocks server (shadowsocks-libev's
// ss-server) on loopback that the fallback's share link names. The core's
// calls are counted on their way through.
#pragma once

#include <qcoro/qcorotask.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/core/core_controller.h"
#include "app/core/core_service.h"
#include "app/models/app_path.h"
#include "app/models/atomic_file.h"
#include "app/panel/fallback_proxy_service.h"
#include "app/testing/loopback_peers.h"

namespace norvane::panel {

class CoreFallbackRig {
 public:
  // An empty text when the core runs, else why it does not.
  QString start() {
    if (!QFile::exists(QStringLiteral(NORVANE_CORE_BIN))) return QStringLiteral("NorvaneCore is not built here");
    runtimeDir_ = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");  // the socket folder lands in the data folder
    paths = std::make_unique<AppPath>(dir.filePath(QStringLiteral("support")), dir.path(), QString());
    const QString assets = dir.filePath(QStringLiteral("assets"));
    QDir().mkpath(assets);
    for (const char* name : {"GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"}) {
      writeFileAtomically(QDir(assets).filePath(QString::fromLatin1(name)), "geo");
    }
    // A real country database (a small test one), or the empty file a
    // build without one ships.
    const QString countryFile = QDir(assets).filePath(QStringLiteral("GEOIP.harlixdb"));
    if (countryDatabase)
      QFile::copy(QStringLiteral(NORVANE_TEST_COUNTRY_DB), countryFile);
    else
      writeFileAtomically(countryFile, QByteArray());
    CoreLinkOptions o;
    o.socketPath = QDir(channelSocketDir(dir.path())).filePath(QStringLiteral("VantrelSocket_1.sock"));
    o.corePath = QStringLiteral(NORVANE_CORE_BIN);
    o.connectWait = std::chrono::milliseconds(5000);
    o.sendLimit = std::chrono::milliseconds(5000);
    o.answerWait = std::chrono::milliseconds(10000);
    o.eventSink = [](const CoreEvent&) {};
    o.exitApp = [](int) {};
    service = std::make_unique<CoreService>(std::move(o));
    core = std::make_unique<CoreController>(*service, *paths, assets);
    const auto connected = QCoro::waitFor(core->preload());
    if (!connected) return connected.error().describe();
    if (!QCoro::waitFor(core->init(14))) return QStringLiteral("the core's engine did not initialise");
    return {};
  }
  ~CoreFallbackRig() {
    fallback.reset();
    if (core) QCoro::waitFor(core->destroy());
    core.reset();
    service.reset();
    if (!runtimeDir_.isEmpty()) qputenv("XDG_RUNTIME_DIR", runtimeDir_);
  }

  // The service over this core; `port` is its listener's. Health checks and
  // DNS stay on loopback (closed ports).
  CoreFallbackProxyService& makeFallback(quint16 port) {
    FallbackSettings settings;
    settings.port = port;
    const QString closed = QStringLiteral("127.0.0.1:%1").arg(::norvane::testing::freePort());
    settings.healthCheckUrl = ("http://" + closed + "/generate_204").toStdString();
    settings.nameservers = {("https://" + closed + "/dns-query").toStdString()};
    settings.fallbackResolvers = settings.nameservers;
    FallbackCoreLink link;
    link.configFilePath = [this] { return paths->configFilePath(); };
    link.setupConfig = [this](SetupParams params) -> QCoro::Task<std::string> {
      ++setups;
      lastSetup = params;
      auto setup = core->setupConfig(std::move(params));
      std::string answer = co_await setup;
      if (!answer.empty()) std::fprintf(stderr, "setupConfig: %s\n", answer.c_str());
      co_return answer;
    };
    link.startListener = [this]() -> QCoro::Task<bool> {
      if (beforeStartListener) beforeStartListener();
      auto listening = core->startListener();
      co_return co_await listening;
    };
    link.stopListener = [this]() -> QCoro::Task<bool> {
      ++listenerStops;
      auto stopping = core->stopListener();
      co_return co_await stopping;
    };
    link.appSetupParams = [] { return SetupParams{{{"GLOBAL", "DIRECT"}}, "http://127.0.0.1:9/app"}; };
    link.clearLastSetupState = [this] { ++lastSetupClears; };
    fallback = std::make_unique<CoreFallbackProxyService>(std::move(link), settings);
    return *fallback;
  }

  // ss-server on a free loopback port; its outgoing connections come from
  // `outgoingFrom`. The share link naming it, or none when it did not start.
  std::optional<std::string> startShadowsocks(const QString& outgoingFrom = QStringLiteral("127.0.0.1")) {
    const quint16 port = ::norvane::testing::freePort();
    ss.emplace();
    if (!ss->start(QStringLiteral("ss-server"),
                   {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                    QStringLiteral("-k"), QStringLiteral("fallback-pass"), QStringLiteral("-m"),
                    QStringLiteral("chacha20-ietf-poly1305"), QStringLiteral("-b"), outgoingFrom}) ||
        !::norvane::testing::waitUntil([port] { return ::norvane::testing::accepts(port); }, 10000)) {
      ss.reset();
      return std::nullopt;
    }
    return "ss://" + QByteArray("chacha20-ietf-poly1305:fallback-pass").toBase64().toStdString() +
           "@127.0.0.1:" + std::to_string(port) + "#fallback";
  }

  // Kills this process's own NorvaneCore child (found by its parent id).
  static bool killCore() {
    bool killed = false;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      bool number = false;
      const int pid = entry.toInt(&number);
      if (!number) continue;
      QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray text = stat.readAll();
      const qsizetype close = text.lastIndexOf(')');
      if (close < 0 || !text.mid(0, close).contains("(NorvaneCore")) continue;
      const QList<QByteArray> fields = text.mid(close + 2).split(' ');
      if (fields.size() > 1 && fields[1].toInt() == ::getpid()) killed = ::kill(pid, SIGKILL) == 0 || killed;
    }
    return killed;
  }

  QByteArray configBytes() const {
    QFile file(paths->configFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Set before `start`: the engine's folder holds a country database.
  bool countryDatabase = true;
  QTemporaryDir dir;
  std::unique_ptr<AppPath> paths;
  std::unique_ptr<CoreService> service;
  std::unique_ptr<CoreController> core;
  std::unique_ptr<CoreFallbackProxyService> fallback;
  std::optional<::norvane::testing::Peer> ss;
  int setups = 0;
  int listenerStops = 0;
  int lastSetupClears = 0;
  std::optional<SetupParams> lastSetup;
  std::function<void()> beforeStartListener;

 private:
  QByteArray runtimeDir_;
};

}  // namespace norvane::panel
