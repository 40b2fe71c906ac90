// The temporary engine that keeps the panel reachable when no route does:
// the core runs a configuration of its own, built from the remote
// configuration's fallback share links, with one local mixed (HTTP and
// SOCKS5) listener. The engine configuration file the user's proxy runs
// from is kept byte for byte before the fallback writes over it and put
// back (and loaded again) when the fallback ends or fails.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/channel_records.h"
#include "app/panel/config_notifier.h"

namespace norvane::panel {

// What the service needs of the app: the engine configuration file and the
// core's set-up and listener, the app's own set-up parameters, and a way to
// forget the app's last set-up (the fallback replaced it in the core).
struct FallbackCoreLink {
  std::function<QString()> configFilePath;
  std::function<QCoro::Task<std::string>(SetupParams)> setupConfig;
  std::function<QCoro::Task<bool>()> startListener;
  std::function<QCoro::Task<bool>()> stopListener;
  std::function<SetupParams()> appSetupParams;
  std::function<void()> clearLastSetupState;
};

// The listener's port, the group's health-check URL (an endpoint answering
// 204 with no body) and the engine's DNS-over-HTTPS resolvers: three
// nameservers (two outside mainland China, one inside) and two fallback
// resolvers outside it (the second by its address).
struct FallbackSettings {
  int port = ConfigNotifier::kFallbackPort;
  std::string healthCheckUrl = "http://www.gstatic.com/generate_204";
  std::vector<std::string> nameservers = {"https://dns.google/dns-query", "https://cloudflare-dns.com/dns-query",
                                          "https://doh.pub/dns-query"};
  std::vector<std::string> fallbackResolvers = {"https://dns.quad9.net/dns-query", "https://1.1.1.1/dns-query"};
};

class CoreFallbackProxyService final : public FallbackProxyService {
 public:
  static constexpr const char* kGroupName = "FallbackAuto";

  explicit CoreFallbackProxyService(FallbackCoreLink link, FallbackSettings settings = {});

  bool active() const override { return active_; }
  bool hasLinks() const override { return !links_.isEmpty(); }
  QCoro::Task<bool> init(QStringList links) override;
  QCoro::Task<bool> reinit() override;
  QCoro::Task<> stopAndRestore() override;
  void markStopped() override;

  int port() const { return settings_.port; }
  // The engine configuration the fallback runs for these links' entries;
  // `byCountry`: its DNS takes the fallback resolvers' answer for an address
  // outside "CN" (needs the engine's country database).
  Json buildFallbackConfig(const std::vector<Json>& proxies, bool byCountry) const;

 private:
  struct Snapshot {
    QString path;
    bool existed = false;
    QByteArray bytes;
  };

  QCoro::Task<bool> start(std::vector<Json> proxies);
  QCoro::Task<> restore(std::optional<Snapshot> snapshot);
  void clear();

  FallbackCoreLink link_;
  FallbackSettings settings_;
  QStringList links_;
  bool active_ = false;
  bool listenerStarted_ = false;
  std::optional<Snapshot> snapshot_;
};

}  // namespace norvane::panel
