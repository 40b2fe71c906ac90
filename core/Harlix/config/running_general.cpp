#include "Harlix/config/running_general.h"

#include <chrono>
#include <memory>
#include <optional>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/component/iface/iface.h"
#include "Harlix/component/keepalive/keepalive.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/listener/listener.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/state.h"

namespace harlix::config {

namespace {

std::int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

void PutGeneral(component::settings::Snapshot& s, const General& general) {
  s.Mode = general.Mode;
  s.FindProcessMode = general.FindProcessMode;
  s.DisableIPv6 = !general.IPv6;
  s.UnifiedDelay = general.UnifiedDelay;
  s.RoutingMark = static_cast<std::int32_t>(general.RoutingMark);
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
}

}  // namespace

void updateGeneral(const General& general, bool log_lines) {
  // Tunnel and find-process modes, the IPv6 switch, dialing, keep-alive, the
  // listen switches, unified delay, geo and the engine's HTTP settings: one
  // snapshot, published whole.
  component::settings::Engine().Apply([&](component::settings::Snapshot& s) { PutGeneral(s, general); });
  if (log_lines && general.TCPConcurrent) log::Infoln("Use tcp concurrent");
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
  g.InboundTfo = adapter::inbound::Tfo();
  g.InboundMPTCP = adapter::inbound::MPTCP();

  const std::shared_ptr<tunnel::State> state = constant::TunnelState();
  g.Sniffing = state && state->IsSniffing();
  g.LogLevel = log::Level();

  const component::settings::SnapshotPtr engine = component::settings::Current();
  g.AllowLan = engine->AllowLan;
  g.BindAddress = engine->BindAddress;
  g.UnifiedDelay = engine->UnifiedDelay;
  g.IPv6 = !engine->DisableIPv6;
  g.Interface = engine->Interface;
  g.RoutingMark = engine->RoutingMark;
  g.TCPConcurrent = engine->TCPConcurrent;
  g.DisableKeepAlive = engine->DisableKeepAlive;
  g.KeepAliveIdle = Seconds(engine->KeepAliveIdle);
  g.KeepAliveInterval = Seconds(engine->KeepAliveInterval);
  g.GeoXUrl = engine->Urls;
  g.GeodataMode = engine->GeodataMode;
  g.GeodataLoader = engine->GeodataLoader;
  g.GeositeMatcher = engine->GeositeMatcher;
  g.GlobalUA = engine->GlobalUA;
  g.ETagSupport = engine->ETagSupport;
  g.GlobalClientFingerprint = engine->GlobalClientFingerprint;
  g.GeoAutoUpdate = engine->GeoAutoUpdate;
  g.GeoUpdateInterval = engine->GeoUpdateInterval;
  g.Mode = engine->Mode;
  g.FindProcessMode = engine->FindProcessMode;
  return g;
}

std::function<void()> temporaryUpdateGeneral(const General& general) {
  // In force for the parsing thread only: a document being checked never
  // reaches the running engine's traffic.
  auto scope = std::make_shared<std::optional<component::settings::ThreadScope>>();
  scope->emplace(EngineSnapshot(general));
  return [scope] { scope->reset(); };
}

component::settings::Snapshot EngineSnapshot(const General& general) {
  component::settings::Snapshot s = *component::settings::Current();
  PutGeneral(s, general);
  return component::settings::Normalized(std::move(s));
}

}  // namespace harlix::config
