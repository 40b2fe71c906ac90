#include "Harlix/config/running_general.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/component/iface/iface.h"
#include "Harlix/component/keepalive/keepalive.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/listener/listener.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/state.h"

namespace harlix::config {

namespace {

// The settings kept here, swapped whole.
struct Kept {
  GeodataSettings geodata;
  std::string global_ua;
  bool etag_support = true;
  std::string client_fingerprint;
  bool geo_auto_update = false;
  std::int64_t geo_update_interval = 24;
};

common::atomic::SharedValue<Kept>& KeptSettings() {
  static common::atomic::SharedValue<Kept> kept{std::make_shared<const Kept>()};
  return kept;
}

Kept LoadKept() { return *KeptSettings().LoadBox(); }

std::int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

void updateGeneral(const General& general, bool log_lines) {
  tunnel::SetMode(general.Mode);
  tunnel::SetFindProcessMode(general.FindProcessMode);

  component::resolver::DisableIPv6.store(!general.IPv6);

  component::dialer::SetTcpConcurrent(general.TCPConcurrent);
  if (log_lines && general.TCPConcurrent) log::Infoln("Use tcp concurrent");

  adapter::inbound::SetTfo(general.InboundTfo);
  adapter::inbound::SetMPTCP(general.InboundMPTCP);

  component::keepalive::SetKeepAliveIdle(std::chrono::seconds(general.KeepAliveIdle));
  component::keepalive::SetKeepAliveInterval(std::chrono::seconds(general.KeepAliveInterval));
  component::keepalive::SetDisableKeepAlive(general.DisableKeepAlive);
  component::keepalive::KeepAliveSwitchCallbacks().Emit(general.DisableKeepAlive);

  adapter::adapter::UnifiedDelay.store(general.UnifiedDelay);

  component::dialer::SetDefaultInterfaceName(general.Interface);
  component::dialer::SetDefaultRoutingMark(static_cast<std::int32_t>(general.RoutingMark));
  if (log_lines && general.RoutingMark > 0) log::Infoln("Use routing mark: %#x", general.RoutingMark);

  component::iface::FlushCache();

  Kept kept = LoadKept();
  kept.geodata.Mode = general.GeodataMode;
  kept.geodata.Loader = general.GeodataLoader == "memc" ? std::string("memconservative") : general.GeodataLoader;
  kept.geodata.SiteMatcher =
      (general.GeositeMatcher == "mph" || general.GeositeMatcher == "hybrid") ? "mph" : "succinct";
  kept.geodata.Urls = general.GeoXUrl;
  kept.global_ua = general.GlobalUA;
  kept.etag_support = general.ETagSupport;
  kept.client_fingerprint = general.GlobalClientFingerprint;
  KeptSettings().StoreBox(std::make_shared<const Kept>(std::move(kept)));
}

General GetGeneral() {
  General g;
  listener::Ports ports = listener::GetPorts();
  g.Port = ports.port;
  g.SocksPort = ports.socks_port;
  g.RedirPort = ports.redir_port;
  g.TProxyPort = ports.tproxy_port;
  g.MixedPort = ports.mixed_port;
  g.ShadowSocksConfig = ports.ss_config;
  g.VmessConfig = ports.vmess_config;
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  g.InboundTfo = adapter::inbound::Tfo();
  g.InboundMPTCP = adapter::inbound::MPTCP();

  g.Mode = tunnel::Mode();
  g.FindProcessMode = tunnel::FindProcessMode();
  g.Sniffing = tunnel::IsSniffing();
  g.UnifiedDelay = adapter::adapter::UnifiedDelay.load();
  g.LogLevel = log::Level();
  g.IPv6 = !component::resolver::DisableIPv6.load();
  g.Interface = component::dialer::DefaultInterfaceName();
  g.RoutingMark = component::dialer::DefaultRoutingMark();
  g.TCPConcurrent = component::dialer::GetTcpConcurrent();
  g.DisableKeepAlive = component::keepalive::DisableKeepAlive();
  g.KeepAliveIdle = Seconds(component::keepalive::KeepAliveIdle());
  g.KeepAliveInterval = Seconds(component::keepalive::KeepAliveInterval());

  Kept kept = LoadKept();
  g.GeoXUrl = kept.geodata.Urls;
  g.GeodataMode = kept.geodata.Mode;
  g.GeodataLoader = kept.geodata.Loader;
  g.GeositeMatcher = kept.geodata.SiteMatcher;
  g.GlobalUA = kept.global_ua;
  g.ETagSupport = kept.etag_support;
  g.GlobalClientFingerprint = kept.client_fingerprint;
  g.GeoAutoUpdate = kept.geo_auto_update;
  g.GeoUpdateInterval = kept.geo_update_interval;
  return g;
}

std::function<void()> temporaryUpdateGeneral(const General& general) {
  auto snapshot = std::make_shared<const General>(GetGeneral());
  updateGeneral(general, false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [snapshot, done] {
    if (done->exchange(true)) return;
    updateGeneral(*snapshot, false);
  };
}

GeodataSettings Geodata() { return LoadKept().geodata; }
std::string GlobalUA() { return LoadKept().global_ua; }
bool ETagSupport() { return LoadKept().etag_support; }
std::string GlobalClientFingerprint() { return LoadKept().client_fingerprint; }

void SetGeoUpdate(bool auto_update, std::int64_t interval_hours) {
  Kept kept = LoadKept();
  kept.geo_auto_update = auto_update;
  kept.geo_update_interval = interval_hours;
  KeptSettings().StoreBox(std::make_shared<const Kept>(std::move(kept)));
}

}  // namespace harlix::config
