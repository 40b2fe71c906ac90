// Test fixture: the test panel tests/panel_e2e/panel_server.py on a loopback
// port it picks, set up through its control path.
#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <set>

#include "app/common/app_error.h"
#include "app/models/json_read.h"
#include "app/panel/config_notifier.h"
#include "app/panel/config_service.h"
#include "app/panel/dns_txt_service.h"
#include "app/panel/domain_racing_service.h"
#include "app/panel/managed_profile.h"
#include "app/panel/storage_service.h"
#include "app/panel/test_wait.h"
#include "app/testing/loopback_peers.h"

namespace norvane::panel {

class TestPanelServer {
 public:
  // False when the server could not start; true at once when it runs.
  bool start() {
    if (port_ > 0) return true;
    if (!QFile::exists(QStringLiteral("/usr/bin/python3"))) return false;
    process_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(NORVANE_PANEL_SERVER)});
    return started();
  }
  // Inside the network namespace `netns`, on every address there; `host`
  // is the address this process reaches it at.
  bool startInNamespace(const QString& netns, const QString& host) {
    host_ = host;
    process_.start(QStringLiteral("ip"),
                   {QStringLiteral("netns"), QStringLiteral("exec"), netns, QStringLiteral("/usr/bin/python3"),
                    QStringLiteral(NORVANE_PANEL_SERVER), QStringLiteral("0"), QStringLiteral("0.0.0.0")});
    return started();
  }
  ~TestPanelServer() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  QString url(const QString& path = {}) const {
    return QStringLiteral("http://%1:%2%3").arg(host_).arg(port_).arg(path);
  }
  int port() const { return port_; }

  // Sends one control command and waits for it to be taken.
  void control(const Json& command) { call("POST", "/__control", command.dump()); }
  // Every request the server was asked since it started (or its log was
  // cleared): method, path, query, headers, body, time.
  Json log() { return parseJsonBounded(call("GET", "/__log", {}).toStdString()); }
  // The logged requests to `path`.
  std::vector<Json> requestsTo(const std::string& path) {
    std::vector<Json> out;
    for (const Json& entry : log()) {
      if (entry.value("path", "") == path) out.push_back(entry);
    }
    return out;
  }

 private:
  bool started() {
    if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(5000)) return false;
    port_ = process_.readLine().trimmed().toInt();
    client_.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    return port_ > 0;
  }
  QByteArray call(const QByteArray& method, const QString& path, const std::string& body) {
    QNetworkRequest request(QUrl(url(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = client_.sendCustomRequest(request, method, QByteArray::fromStdString(body));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    return answer;
  }

  QProcess process_;
  QNetworkAccessManager client_;
  QString host_ = QStringLiteral("127.0.0.1");
  int port_ = 0;
};

// The fallback engine of these tests: microsocks on a loopback port, whose
// outgoing connections come from 127.0.0.2, so that a host that accepts only
// that address is reachable through it alone.
class MicrosocksFallback final : public FallbackProxyService {
 public:
  explicit MicrosocksFallback(quint16 port) : port_(port) {}
  bool active() const override { return peer_ != nullptr; }
  bool hasLinks() const override { return !links_.isEmpty(); }
  QCoro::Task<bool> init(QStringList links) override {
    ++inits;
    links_ = links;
    const bool started = co_await start();
    co_return started;
  }
  QCoro::Task<bool> reinit() override {
    if (links_.isEmpty()) co_return false;
    const bool started = co_await start();
    co_return started;
  }
  QCoro::Task<> stopAndRestore() override {
    ++stops;
    peer_.reset();
    co_return;
  }
  void markStopped() override { peer_.reset(); }

  int inits = 0;
  int stops = 0;

 private:
  // Waits on the loop (never in a nested one) until the port accepts.
  QCoro::Task<bool> start() {
    if (peer_) co_return true;
    peer_ = std::make_unique<::norvane::testing::Peer>();
    if (peer_->start("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", QString::number(port_), "-b", "127.0.0.2"})) {
      for (int i = 0; i < 100; ++i) {
        if (::norvane::testing::accepts(port_)) co_return true;
        co_await sleepFor(std::chrono::milliseconds(20));
      }
    }
    peer_.reset();
    co_return false;
  }

  quint16 port_;
  QStringList links_;
  std::unique_ptr<::norvane::testing::Peer> peer_;
};

// The services of the panel's route over a started test panel: the
// configuration published at "/config.json" (retries without waiting), both
// TXT resolvers on the panel, storage in a fresh folder and a microsocks
// fallback engine.
class RouteServices {
 public:
  explicit RouteServices(TestPanelServer& server, ConfigNotifier::Now now = &QDateTime::currentDateTime)
      : storage(preferences, secrets, now),
        dnsTxt(&client, {server.url("/resolve"), server.url("/dns-query")}),
        configs(
            &client, racing, {}, [&server] { return std::vector<ConfigSource>{{server.url("/config.json")}}; },
            [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; }),
        now_(std::move(now)) {
    client.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  }
  // Made on first use; forgotten (with its memory) by resetNotifier.
  ConfigNotifier& notifier() {
    if (!notifier_) {
      notifier_ = std::make_unique<ConfigNotifier>(ConfigNotifier::Services{configs, dnsTxt, racing, storage, fallback},
                                                   fallbackPort, now_);
    }
    return *notifier_;
  }
  void resetNotifier() { notifier_.reset(); }
  std::string error() { return notifier().state().error.value_or("").toStdString(); }

  QNetworkAccessManager client;
  QTemporaryDir dir;
  Preferences preferences{dir.filePath("shared_preferences.json")};
  MemorySecretStore secrets;
  StorageService storage;
  DomainRacingService racing{[] { return QStringLiteral("Norvane-Client"); }};
  DnsTxtService dnsTxt;
  ConfigService configs;
  quint16 fallbackPort = ::norvane::testing::freePort();
  MicrosocksFallback fallback{fallbackPort};

 private:
  ConfigNotifier::Now now_;
  std::unique_ptr<ConfigNotifier> notifier_;
};

// The app's profiles in memory: adding a URL makes a profile (with its
// file) at once, updates are counted and can be made to fail.
class FakeProfileHost final : public PanelProfileHost {
 public:
  std::vector<Profile> profiles() const override { return list; }
  std::optional<std::string> currentProfileId() const override { return current; }
  void setCurrentProfileId(const std::string& id) override { current = id; }
  QCoro::Task<> addProfileFormURL(QString url) override {
    ++adds;
    if (failAdds) co_return;
    Profile profile;
    profile.id = "added-" + std::to_string(adds);
    profile.label = "Panel";
    profile.url = url.toStdString();
    list.push_back(profile);
    files.insert(profile.id);
    if (!current) current = profile.id;
  }
  void setProfile(Profile profile) override {
    for (Profile& existing : list) {
      if (existing.id == profile.id) {
        existing = profile;
        return;
      }
    }
    list.push_back(profile);
  }
  QCoro::Task<Outcome<void>> updateProfile(Profile profile) override {
    ++updates;
    if (failUpdates) co_return std::unexpected(QStringLiteral("the download failed"));
    profile.isUpdating = false;
    setProfile(profile);
    co_return Outcome<void>();
  }
  void deleteProfile(std::string id) override {
    std::erase_if(list, [&](const Profile& profile) { return profile.id == id; });
    files.erase(id);
    deleted.push_back(id);
  }
  void applyProfileDebounce(bool) override { ++applies; }
  bool profileFileExists(const std::string& id) const override { return files.count(id) > 0; }
  QCoro::Task<> stopProxy() override {
    ++stops;
    co_return;
  }
  std::optional<QString> runtimeProxyUrl() const override { return runtime; }

  // A profile of the user's own, with its file.
  Profile& add(const std::string& id, const std::string& url) {
    Profile profile;
    profile.id = id;
    profile.label = id;
    profile.url = url;
    list.push_back(profile);
    files.insert(id);
    return list.back();
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const Profile& profile : list) out.push_back(profile.id);
    return out;
  }

  std::vector<Profile> list;
  std::optional<std::string> current;
  std::set<std::string> files;
  std::vector<std::string> deleted;
  std::optional<QString> runtime;
  bool failUpdates = false;
  bool failAdds = false;
  int adds = 0;
  int updates = 0;
  int applies = 0;
  int stops = 0;
};

}  // namespace norvane::panel
