#include "app/panel/fallback_proxy_service.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <utility>

#include "app/panel/country_database.h"
#include "app/panel/proxy_link_parser.h"
#include "app/system/yaml.h"

namespace norvane::panel {
namespace {

// Replaces the file's content (creating it and its folders), readable by
// the owner only: both the fallback's and the user's configuration hold
// proxy passwords.
bool writeWhole(const QString& path, const QByteArray& bytes) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

std::vector<std::string> texts(const QStringList& list) {
  std::vector<std::string> out;
  out.reserve(size_t(list.size()));
  for (const QString& text : list) out.push_back(text.toStdString());
  return out;
}

}  // namespace

CoreFallbackProxyService::CoreFallbackProxyService(FallbackCoreLink link, FallbackSettings settings)
    : link_(std::move(link)), settings_(std::move(settings)) {}

Json CoreFallbackProxyService::buildFallbackConfig(const std::vector<Json>& proxies, bool byCountry) const {
  Json names = Json::array();
  for (const Json& proxy : proxies) {
    const std::string name = proxy.value("name", std::string());
    if (!name.empty()) names.push_back(name);
  }
  Json config = Json::object();
  config["mixed-port"] = settings_.port;
  config["port"] = 0;
  config["socks-port"] = 0;
  config["allow-lan"] = false;
  config["mode"] = "rule";
  config["log-level"] = "warning";
  config["ipv6"] = true;
  config["unified-delay"] = true;
  config["tcp-concurrent"] = true;
  config["tun"] = Json{{"enable", false}};
  Json dns = Json::object();
  dns["enable"] = true;
  dns["enhanced-mode"] = "fake-ip";
  dns["fake-ip-range"] = "198.18.0.1/16";
  dns["nameserver"] = settings_.nameservers;
  dns["fallback"] = settings_.fallbackResolvers;
  dns["fallback-filter"] = Json{{"geoip", byCountry}, {"geoip-code", "CN"}};
  config["dns"] = std::move(dns);
  config["proxies"] = proxies;
  Json group = Json::object();
  group["name"] = kGroupName;
  group["type"] = "url-test";
  group["proxies"] = std::move(names);
  group["url"] = settings_.healthCheckUrl;
  group["interval"] = 300;
  group["tolerance"] = 150;
  config["proxy-groups"] = Json::array({std::move(group)});
  config["rules"] = Json::array({std::string("MATCH,") + kGroupName});
  return config;
}

QCoro::Task<bool> CoreFallbackProxyService::init(QStringList links) {
  QStringList trimmed;
  for (const QString& link : links) {
    const QString text = link.trimmed();
    if (!text.isEmpty()) trimmed << text;
  }
  // Already running these links: nothing to do.
  if (active_ && trimmed == links_) co_return true;
  if (active_) {
    auto stopping = stopAndRestore();
    co_await stopping;
  }
  links_ = trimmed;
  std::vector<Json> proxies = trimmed.isEmpty() ? std::vector<Json>{} : ProxyLinkParser::parseAll(texts(trimmed));
  if (proxies.empty()) {
    auto stopping = stopAndRestore();
    co_await stopping;
    co_return false;
  }
  auto starting = start(std::move(proxies));
  co_return co_await starting;
}

QCoro::Task<bool> CoreFallbackProxyService::start(std::vector<Json> proxies) {
  // The file as it was before the fallback, kept once for the whole run.
  Snapshot snapshot;
  if (snapshot_) {
    snapshot = *snapshot_;
  } else {
    snapshot.path = link_.configFilePath();
    QFile file(snapshot.path);
    if (file.exists()) {
      if (!file.open(QIODevice::ReadOnly)) {
        clear();
        co_return false;
      }
      snapshot.existed = true;
      snapshot.bytes = file.readAll();
      if (file.error() != QFileDevice::NoError) {
        clear();
        co_return false;
      }
    }
  }

  // Without a country database the engine would have to download one
  // before it loads the configuration, over the very network that needs
  // the fallback; its DNS then takes the main resolvers' answers.
  const bool byCountry = countryDatabaseOpens(QFileInfo(snapshot.path).absolutePath());
  if (!byCountry) {
    qWarning().noquote() << QStringLiteral(
        "[Fallback] No country database in the engine's folder: the fallback's DNS runs without its country filter");
  }
  const std::string yaml = Yaml::instance().encode(buildFallbackConfig(proxies, byCountry));
  bool started = false;
  if (writeWhole(snapshot.path, QByteArray::fromStdString(yaml))) {
    // Each task is named before it is awaited (GCC 12 mishandles awaits in
    // conditions and temporaries).
    auto setup = link_.setupConfig(SetupParams{{}, settings_.healthCheckUrl});
    std::string error = co_await setup;
    if (error.empty()) {
      auto listening = link_.startListener();
      started = co_await listening;
    }
  }
  if (!started) {
    // The user's configuration goes back in place whatever failed; a
    // listener the core may have opened is not left to the fallback.
    auto restoring = restore(snapshot);
    co_await restoring;
    clear();
    co_return false;
  }
  if (link_.clearLastSetupState) link_.clearLastSetupState();
  if (!snapshot_) snapshot_ = std::move(snapshot);
  listenerStarted_ = true;
  active_ = true;
  co_return true;
}

QCoro::Task<bool> CoreFallbackProxyService::reinit() {
  if (links_.isEmpty()) co_return false;
  auto starting = init(links_);
  co_return co_await starting;
}

QCoro::Task<> CoreFallbackProxyService::stopAndRestore() {
  std::optional<Snapshot> snapshot = std::exchange(snapshot_, std::nullopt);
  const bool listenerStarted = listenerStarted_;
  active_ = false;
  listenerStarted_ = false;
  if (listenerStarted) {
    auto stopping = link_.stopListener();
    co_await stopping;
  }
  auto restoring = restore(std::move(snapshot));
  co_await restoring;
}

void CoreFallbackProxyService::markStopped() { clear(); }

void CoreFallbackProxyService::clear() {
  active_ = false;
  listenerStarted_ = false;
  snapshot_.reset();
}

QCoro::Task<> CoreFallbackProxyService::restore(std::optional<Snapshot> snapshot) {
  if (!snapshot) co_return;
  if (!snapshot->existed) {
    QFile::remove(snapshot->path);
    co_return;
  }
  writeWhole(snapshot->path, snapshot->bytes);
  // The core loads the user's configuration again.
  auto setup = link_.setupConfig(link_.appSetupParams ? link_.appSetupParams() : SetupParams{});
  co_await setup;
}

}  // namespace norvane::panel
