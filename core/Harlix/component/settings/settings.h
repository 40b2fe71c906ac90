// The engine's general settings that act inside components (geo files and
// matchers, the engine's own HTTP requests, provider downloads): one
// immutable snapshot, published whole each time a configuration is put in
// force, and read by each component where the setting acts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Harlix/common/atomic/shared_value.h"

namespace harlix::component::settings {

// Download addresses of the four geo files.
struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
  bool operator==(const GeoXUrl&) const = default;
};

// One published set of settings. Never changed after publication.
struct Snapshot {
  // GEOIP lookups use the GeoIP list file instead of the GeoIP database.
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";  // "memc" is stored as "memconservative"
  std::string GeositeMatcher = "succinct";        // "mph" (also for "hybrid") or "succinct"
  GeoXUrl Urls;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 24;  // hours
  // The User-Agent of the engine's own HTTP requests; empty sends none.
  std::string GlobalUA;
  // Provider downloads revalidate with If-None-Match and take 304 as unchanged.
  bool ETagSupport = true;
  std::string GlobalClientFingerprint;
  // TCP keep-alive of dialed and accepted connections; 0 keeps the
  // platform's value.
  std::chrono::nanoseconds KeepAliveIdle{0};
  std::chrono::nanoseconds KeepAliveInterval{0};
  bool DisableKeepAlive = false;
  // Dialing: both address families raced, and the default outbound interface.
  bool TCPConcurrent = false;
  std::string Interface;
  // Listening sockets of the local servers: TCP fast open, multipath TCP.
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  bool operator==(const Snapshot&) const = default;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// Puts the loader and matcher names in their stored forms.
Snapshot Normalized(Snapshot s);

// The holder of the current snapshot. Publication replaces it whole; a
// reader keeps the snapshot it took for as long as it works with it.
class EngineSettings {
 public:
  EngineSettings();

  SnapshotPtr Load() const { return current_.LoadBox(); }
  void Publish(Snapshot next);

  // The single-setting operations; each publishes a copy of the current
  // snapshot with that one value changed.
  void SetGeodataMode(bool on);
  void SetLoader(std::string_view name);
  void SetSiteMatcher(std::string_view name);
  void SetGeoIpUrl(std::string_view url);
  void SetGeoSiteUrl(std::string_view url);
  void SetMmdbUrl(std::string_view url);
  void SetASNUrl(std::string_view url);
  void SetUA(std::string_view ua);
  void SetETag(bool on);
  void SetGlobalFingerprint(std::string_view name);
  void SetKeepAliveIdle(std::chrono::nanoseconds d);
  void SetKeepAliveInterval(std::chrono::nanoseconds d);
  void SetDisableKeepAlive(bool disabled);
  void SetTcpConcurrent(bool concurrent);
  void SetDefaultInterfaceName(std::string_view name);
  void SetTfo(bool on);
  void SetMPTCP(bool on);

 private:
  template <class Change>
  void Update(Change change);

  common::atomic::SharedValue<Snapshot> current_;
};

// The engine's settings: the executor publishes into it, components read it.
EngineSettings& Engine();
inline SnapshotPtr Current() { return Engine().Load(); }

}  // namespace harlix::component::settings
