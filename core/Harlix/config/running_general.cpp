/*
 * Moves the general settings between the configuration's record and the running engine. Going in,
 * PutGeneral fills a settings snapshot, which updateGeneral publishes for the whole engine and
 * temporaryUpdateGeneral installs for one thread only. Coming out, GetGeneral assembles a record
 * from the listeners, the tunnel, the log and the current snapshot. The TUN and TUIC converters
 * bridge two record types with matching fields, so a new setting has to be added in both
 * directions or it is lost on the way.
 */
#include "Harlix/config/running_general.h"

#include <chrono>
#include <memory>
#include <optional>

#include "Harlix/adapter/inbound/listen.h"
#include "Harlix/component/iface/iface.h"
#include "Harlix/component/keepalive/keepalive.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/listener/listener.h"
#include "Harlix/listener/tuic/manager.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/state.h"

namespace harlix::config {

namespace {

// Truncates to whole seconds, so 1.5 s reads back as 1.
std::int64_t Seconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The TUN fields both records name alike, copied either way.
template <class To, class From>
To CopyTun(const From& c) {
  // Fields are matched by name, so both records must declare each one with assignable types. A
  // field missing from this list keeps its default in the copy, and no compile error points it
  // out.
  To t;
  t.Enable = c.Enable;
  t.Device = c.Device;
  t.Stack = c.Stack;
  t.DNSHijack = c.DNSHijack;
  t.AutoRoute = c.AutoRoute;
  t.AutoDetectInterface = c.AutoDetectInterface;
  t.MTU = c.MTU;
  t.GSO = c.GSO;
  t.GSOMaxSize = c.GSOMaxSize;
  t.Inet4Address = c.Inet4Address;
  t.Inet6Address = c.Inet6Address;
  t.IPRoute2TableIndex = c.IPRoute2TableIndex;
  t.IPRoute2RuleIndex = c.IPRoute2RuleIndex;
  t.AutoRedirect = c.AutoRedirect;
  t.AutoRedirectInputMark = c.AutoRedirectInputMark;
  t.AutoRedirectOutputMark = c.AutoRedirectOutputMark;
  t.LoopbackAddress = c.LoopbackAddress;
  t.StrictRoute = c.StrictRoute;
  t.RouteAddress = c.RouteAddress;
  t.RouteAddressSet = c.RouteAddressSet;
  t.RouteExcludeAddress = c.RouteExcludeAddress;
  t.RouteExcludeAddressSet = c.RouteExcludeAddressSet;
  t.IncludeInterface = c.IncludeInterface;
  t.ExcludeInterface = c.ExcludeInterface;
  t.IncludeUID = c.IncludeUID;
  t.IncludeUIDRange = c.IncludeUIDRange;
  t.ExcludeUID = c.ExcludeUID;
  t.ExcludeUIDRange = c.ExcludeUIDRange;
  t.ExcludeSrcPort = c.ExcludeSrcPort;
  t.ExcludeSrcPortRange = c.ExcludeSrcPortRange;
  t.ExcludeDstPort = c.ExcludeDstPort;
  t.ExcludeDstPortRange = c.ExcludeDstPortRange;
  t.IncludeAndroidUser = c.IncludeAndroidUser;
  t.IncludePackage = c.IncludePackage;
  t.ExcludePackage = c.ExcludePackage;
  t.EndpointIndependentNat = c.EndpointIndependentNat;
  t.UDPTimeout = c.UDPTimeout;
  t.DisableICMPForwarding = c.DisableICMPForwarding;
  t.FileDescriptor = c.FileDescriptor;
  t.Inet4RouteAddress = c.Inet4RouteAddress;
  t.Inet6RouteAddress = c.Inet6RouteAddress;
  t.Inet4RouteExcludeAddress = c.Inet4RouteExcludeAddress;
  t.Inet6RouteExcludeAddress = c.Inet6RouteExcludeAddress;
  t.RecvMsgX = c.RecvMsgX;
  t.SendMsgX = c.SendMsgX;
  return t;
}

}  // namespace

// The target type cannot be deduced from the argument, so each direction names it.
listener::config::Tun ListenerTun(const Tun& c) { return CopyTun<listener::config::Tun>(c); }
Tun ConfigTun(const listener::config::Tun& l) { return CopyTun<Tun>(l); }

// Written out by hand, unlike CopyTun, because the two records spell their field names
// differently. ConfigTuic is the mirror image and has to be kept in step.
listener::tuic::TuicServer ListenerTuic(const TuicServer& c) {
  listener::tuic::TuicServer t;
  t.enable = c.Enable;
  t.listen = c.Listen;
  t.token = c.Token;
  t.users = c.Users;
  t.certificate = c.Certificate;
  t.private_key = c.PrivateKey;
  t.client_auth_type = c.ClientAuthType;
  t.client_auth_cert = c.ClientAuthCert;
  t.ech_key = c.EchKey;
  t.congestion_controller = c.CongestionController;
  t.max_idle_time = c.MaxIdleTime;
  t.authentication_timeout = c.AuthenticationTimeout;
  t.alpn = c.ALPN;
  t.max_udp_relay_packet_size = c.MaxUdpRelayPacketSize;
  t.max_datagram_frame_size = c.MaxDatagramFrameSize;
  t.cwnd = c.CWND;
  return t;
}

TuicServer ConfigTuic(const listener::tuic::TuicServer& l) {
  TuicServer t;
  t.Enable = l.enable;
  t.Listen = l.listen;
  t.Token = l.token;
  t.Users = l.users;
  t.Certificate = l.certificate;
  t.PrivateKey = l.private_key;
  t.ClientAuthType = l.client_auth_type;
  t.ClientAuthCert = l.client_auth_cert;
  t.EchKey = l.ech_key;
  t.CongestionController = l.congestion_controller;
  t.MaxIdleTime = l.max_idle_time;
  t.AuthenticationTimeout = l.authentication_timeout;
  t.ALPN = l.alpn;
  t.MaxUdpRelayPacketSize = l.max_udp_relay_packet_size;
  t.MaxDatagramFrameSize = l.max_datagram_frame_size;
  t.CWND = l.cwnd;
  return t;
}

// Separate from PutGeneral, which does not touch these five fields: publishing through
// updateGeneral alone leaves LAN access and the bind address as they were, although GetGeneral
// reports them.
void PutInbound(component::settings::Snapshot& s, const General& g) {
  s.AllowLan = g.AllowLan;
  s.SkipAuthPrefixes = g.SkipAuthPrefixes;
  s.LanAllowedIPs = g.LanAllowedIPs;
  s.LanDisAllowedIPs = g.LanDisAllowedIPs;
  s.BindAddress = g.BindAddress;
}

// Overwrites only the fields named here; whatever else the snapshot holds stays as the caller
// passed it.
void PutGeneral(component::settings::Snapshot& s, const General& general) {
  s.Mode = general.Mode;
  s.FindProcessMode = general.FindProcessMode;
  // The snapshot stores the opposite of the record's switch, and GetGeneral inverts it again.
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
  // The record holds plain counts of seconds and the snapshot holds durations: 30 becomes 30 s
  // here, and Seconds turns it back into 30.
  s.KeepAliveIdle = std::chrono::seconds(general.KeepAliveIdle);
  s.KeepAliveInterval = std::chrono::seconds(general.KeepAliveInterval);
  s.DisableKeepAlive = general.DisableKeepAlive;
  s.TCPConcurrent = general.TCPConcurrent;
  s.Interface = general.Interface;
  s.InboundTfo = general.InboundTfo;
  s.InboundMPTCP = general.InboundMPTCP;
}

void updateGeneral(const General& general, bool log_lines) {
  // Tunnel and find-process modes, the IPv6 switch, dialing, keep-alive, the
  // listen switches, unified delay, geo and the engine's HTTP settings: one
  // snapshot, published whole.
  component::settings::Engine().Apply([&](component::settings::Snapshot& s) { PutGeneral(s, general); });
  // Runs after the publication, so that interface data cached before the change is dropped once
  // the new settings are in force.
  AfterPublish(general, log_lines);
}

void AfterPublish(const General& general, bool log_lines) {
  if (log_lines && general.TCPConcurrent) log::Infoln("Use tcp concurrent");
  // Zero means no announcement. The mark is printed in hexadecimal, 255 as 0xff.
  if (log_lines && general.RoutingMark > 0) log::Infoln("Use routing mark: %#x", general.RoutingMark);
  // Does not depend on log_lines: a silent update flushes the cache as well.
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
  g.Tun = ConfigTun(listener::GetTunConf());
  g.TuicServer = ConfigTuic(listener::tuic::GetTuicConf());
  g.InboundTfo = adapter::inbound::Tfo();
  g.InboundMPTCP = adapter::inbound::MPTCP();

  // There may be no tunnel state, in which case sniffing reads as off.
  const std::shared_ptr<tunnel::State> state = constant::TunnelState();
  g.Sniffing = state && state->IsSniffing();
  g.LogLevel = log::Level();

  // One pointer serves all the reads below, so these fields come from the same snapshot even if
  // another thread publishes in between. The values read above are fetched separately and have no
  // such guarantee.
  const component::settings::SnapshotPtr engine = component::settings::Current();
  g.AllowLan = engine->AllowLan;
  g.BindAddress = engine->BindAddress;
  g.SkipAuthPrefixes = engine->SkipAuthPrefixes;
  g.LanAllowedIPs = engine->LanAllowedIPs;
  g.LanDisAllowedIPs = engine->LanDisAllowedIPs;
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
  // EngineSnapshot is evaluated before the scope begins, so it builds on the settings in force
  // until then. The optional lets the scope be ended early, and the shared pointer makes the
  // lambda copyable, as std::function requires.
  scope->emplace(EngineSnapshot(general));
  // Copies of the undo share one scope. Resetting an empty optional does nothing, which makes a
  // second call harmless. Destroying the last copy ends the scope too, so the caller must keep the
  // function for as long as the settings should hold.
  return [scope] { scope->reset(); };
}

component::settings::Snapshot EngineSnapshot(const General& general) {
  // Works on a copy, so the current snapshot is not altered. The inbound fields keep their current
  // values, because PutInbound is not called.
  component::settings::Snapshot s = *component::settings::Current();
  PutGeneral(s, general);
  return component::settings::Normalized(std::move(s));
}

}  // namespace harlix::config
