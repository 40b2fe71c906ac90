// The engine's general settings that act inside components (tunnel mode,
// resolver, dialer, geo files and matchers, the engine's own HTTP requests,
// provider downloads): one immutable snapshot, published whole each time a
// configuration is put in force, and read by each component where the
// setting acts. A parse puts its document's settings in force for its own
// thread only (ThreadScope), so live traffic never sees a document that is
// merely being checked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/component/process/find_process_mode.h"
#include "Harlix/constant/log_level.h"
#include "Harlix/tunnel/mode/mode.h"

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
  // How the tunnel routes, and when it looks up the local program.
  tunnel::mode::TunnelMode Mode = tunnel::mode::TunnelMode::kRule;
  process::FindProcessMode FindProcessMode = process::FindProcessMode::kStrict;
  // Lookups answer IPv4 only.
  bool DisableIPv6 = true;
  // Delay tests report the second round trip only.
  bool UnifiedDelay = false;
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
  std::int32_t RoutingMark = 0;
  // Listening sockets of the local servers: TCP fast open, multipath TCP.
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  // Dialing an IPv6 address of the IP4P form goes to the IPv4 address and
  // port it holds.
  bool IP4PEnable = false;
  // QUIC sends one datagram a system call instead of segmentation-offload
  // batches, and takes no ECN mark as a congestion signal.
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  // Lookups also consult the system's hosts file.
  bool UseSystemHosts = false;
  // The groups' picks are kept in the cache file.
  bool StoreSelected = true;
  // The delay-test URL of the groups that name none.
  std::string DefaultDelayTestURL = "https://www.gstatic.com/generate_204";
  // The local servers' address: loopback only, or with the LAN allowed the
  // bind address ("*" for every address).
  bool AllowLan = false;
  std::string BindAddress = "*";
  // Clients the local servers admit, those refused among them, and those
  // that skip authentication.
  std::vector<netip::Prefix> LanAllowedIPs;
  std::vector<netip::Prefix> LanDisAllowedIPs;
  std::vector<netip::Prefix> SkipAuthPrefixes;
  // Connections are sniffed while this is on and the installed sniffer is
  // enabled.
  bool Sniffing = false;
  // How long a UDP flow through the tunnel stays open without an answer.
  std::chrono::nanoseconds UDPTimeout = std::chrono::seconds(60);
  // How long the REJECT-DROP outbound holds a connection before closing it.
  std::chrono::nanoseconds DropHold = std::chrono::seconds(60);
  // The folder the control interface serves the external web UI from; empty
  // serves none.
  std::string ExternalUIPath;
  // Log messages below this level are not printed (they still reach the
  // log stream).
  constant::LogLevel LogLevel = constant::LogLevel::kInfo;
  // The clock's offset measured against an NTP server (NTP time minus
  // system time); the engine's clock adds it to the system clock.
  std::chrono::nanoseconds ClockOffset{0};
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
  // How many snapshots this holder has published: a reader that saw the
  // same count twice saw one snapshot, and an applier's single publication
  // is visible as one step.
  std::uint64_t Publications() const { return publications_.load(std::memory_order_acquire); }
  // Publishes a copy of the current snapshot as `change` leaves it.
  void Apply(const std::function<void(Snapshot&)>& change);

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
  void SetMode(tunnel::mode::TunnelMode m);
  void SetFindProcessMode(process::FindProcessMode m);
  void SetDisableIPv6(bool disabled);
  void SetUnifiedDelay(bool on);
  void SetDefaultRoutingMark(std::int32_t mark);
  // Sets the routing mark to `next` only while it is `expected`.
  bool CompareAndSwapRoutingMark(std::int32_t expected, std::int32_t next);
  void SetIP4PEnable(bool on);
  void SetUseSystemHosts(bool on);
  void SetStoreSelected(bool on);
  void SetDefaultDelayTestURL(std::string_view url);
  void SetAllowLan(bool allow);
  void SetBindAddress(std::string_view address);
  void SetAllowedIPs(std::vector<netip::Prefix> prefixes);
  void SetDisAllowedIPs(std::vector<netip::Prefix> prefixes);
  void SetSkipAuthPrefixes(std::vector<netip::Prefix> prefixes);
  void SetSniffing(bool enable);
  void SetUDPTimeout(std::chrono::nanoseconds d);
  void SetDropHold(std::chrono::nanoseconds d);
  void SetUIPath(std::string_view path);
  void SetLevel(constant::LogLevel level);
  void SetOffset(std::chrono::nanoseconds offset);

 private:
  template <class Change>
  void Update(Change change);

  // Writers take it so that a copy-and-change never loses another writer's
  // change; readers never do.
  std::mutex writers_;
  common::atomic::SharedValue<Snapshot> current_;
  std::atomic<std::uint64_t> publications_{0};
};

// The engine's settings: the executor publishes into it, components read it.
EngineSettings& Engine();

// Puts `s` in force for the calling thread alone until the scope ends; every
// other thread keeps reading the published snapshot. Scopes nest; each must
// end on the thread that made it.
class ThreadScope {
 public:
  explicit ThreadScope(Snapshot s);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  SnapshotPtr previous_;
};

// The snapshot in force for the caller: its thread's scope, else the
// published one.
SnapshotPtr Current();
// The snapshot a context carries (WithCurrent), else Current(): the form for
// tasks that a scoped thread starts on a worker.
SnapshotPtr Current(const ContextPtr& ctx);
// `ctx` carrying the caller's Current().
ContextPtr WithCurrent(ContextPtr ctx);

}  // namespace harlix::component::settings
