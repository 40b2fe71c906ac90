#include "Harlix/config/running_general.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/inbound/listen.h"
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

std::int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

void updateGeneral(const General& general, bool log_lines) {
  tunnel::SetMode(general.Mode);
  tunnel::SetFindProcessMode(general.FindProcessMode);

  component::resolver::DisableIPv6.store(!general.IPv6);

  // Dialing, keep-alive, the listen switches, geo and the engine's HTTP
  // settings: one snapshot.
  component::settings::Engine().Publish(EngineSnapshot(general));
  if (log_lines && general.TCPConcurrent) log::Infoln("Use tcp concurrent");
  component::keepalive::KeepAliveSwitchCallbacks().Emit(general.DisableKeepAlive);

  adapter::adapter::UnifiedDelay.store(general.UnifiedDelay);

  component::dialer::SetDefaultRoutingMark(static_cast<std::int32_t>(general.RoutingMark));
  if (log_lines && general.RoutingMark > 0) log::Infoln("Use routing mark: %#x", general.RoutingMark);

  component::iface::FlushCache();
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

  const component::settings::SnapshotPtr engine = component::settings::Current();
  g.GeoXUrl = engine->Urls;
  g.GeodataMode = engine->GeodataMode;
  g.GeodataLoader = engine->GeodataLoader;
  g.GeositeMatcher = engine->GeositeMatcher;
  g.GlobalUA = engine->GlobalUA;
  g.ETagSupport = engine->ETagSupport;
  g.GlobalClientFingerprint = engine->GlobalClientFingerprint;
  g.GeoAutoUpdate = engine->GeoAutoUpdate;
  g.GeoUpdateInterval = engine->GeoUpdateInterval;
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

component::settings::Snapshot EngineSnapshot(const General& general) {
  component::settings::Snapshot s;
  s.GeodataMode = general.GeodataMode;
  s.GeodataLoader = general.GeodataLoader;
  s.GeositeMatcher = general.GeositeMatcher;
  s.Urls = general.GeoXUrl;
  s.GeoAutoUpdate = general.GeoAutoUpdate;
  s.GeoUpdateInterval = general.GeoUpdateInterval;
  s.GlobalUA = general.GlobalUA;
  s.ETagSupport = general.ETagSupport;
  s.GlobalClientFingerprint = general.GlobalClientFingerprint;
  s.KeepAliveIdle = std::chrono::seconds(general.KeepAliveIdle);
  s.KeepAliveInterval = std::chrono::seconds(general.KeepAliveInterval);
  s.DisableKeepAlive = general.DisableKeepAlive;
  s.TCPConcurrent = general.TCPConcurrent;
  s.Interface = general.Interface;
  s.InboundTfo = general.InboundTfo;
  s.InboundMPTCP = general.InboundMPTCP;
  return component::settings::Normalized(std::move(s));
}

}  // namespace harlix::config
