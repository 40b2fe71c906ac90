// The configuration actions: setupConfig (parse the home folder's
// configuration and apply it), updateConfig (patch single settings of the
// running engine), and the port listeners switched on and off.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/inbound/lan.h"
#include "Harlix/adapter/outboundgroup/groupbase.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/config/config.h"
#include "Harlix/config/ports.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/constant/tun.h"
#include "Harlix/hub/channel/internal.h"
#include "Harlix/hub/executor/executor.h"
#include "Harlix/hub/executor/general.h"
#include "Harlix/hub/route/route.h"
#include "Harlix/listener/listener.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/state.h"

namespace harlix::hub::channel {
namespace {

// The applied configuration and whether the app wants the ports open; both
// are read and written only under the channel lock.
std::shared_ptr<config::Config> g_current;
bool g_listening = false;

struct SetupParams {
  std::map<std::string, std::string> selected_map;
  std::string test_url{kDefaultTestURL};
};

// The patch of updateConfig: only the keys present are applied.
struct TunPatch {
  bool enable = false;
  std::string device;
  constant::TUNStack stack;
  std::vector<std::string> dns_hijack;
  bool auto_route = false;
  std::vector<netip::Prefix> route_address;
};
struct UpdateParams {
  std::optional<TunPatch> tun;
  std::optional<std::int64_t> mixed_port;
  std::optional<component::process::FindProcessMode> find_process_mode;
  std::optional<tunnel::mode::TunnelMode> mode;
  std::optional<log::LogLevel> log_level;
  std::optional<bool> ipv6, sniffing, tcp_concurrent, unified_delay, allow_lan;
  std::optional<std::string> external_controller, interface_name;
};

// Reads `key` of `doc` into `out` when present; a value of another kind is
// a decoding error.
template <class T>
bool Field(const Json& doc, const char* key, std::optional<T>& out, std::string& error) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const Json::exception&) {
    error = Sprintf("%s: wrong kind of value", key);
    return false;
  }
}

// An enumeration text in any letter case through the type's own reader.
template <class E, class Parse>
bool EnumField(const Json& doc, const char* key, std::optional<E>& out, std::string& error, Parse parse) {
  std::optional<std::string> text;
  if (!Field(doc, key, text, error)) return false;
  if (!text) return true;
  auto v = parse(*text);
  if (!v) {
    error = v.error().Text();
    return false;
  }
  out = *v;
  return true;
}

template <class E>
Result<E> ByUnmarshal(const std::string& text) {
  E e;
  if (Error err = e.UnmarshalText(text)) return Fail(err);
  return e;
}

std::optional<UpdateParams> DecodeUpdate(const Json& doc, std::string& error) {
  if (!doc.is_object()) {
    error = "update parameters are not a JSON object";
    return std::nullopt;
  }
  UpdateParams p;
  bool ok = Field(doc, "mixed-port", p.mixed_port, error) && Field(doc, "ipv6", p.ipv6, error) &&
            Field(doc, "sniffing", p.sniffing, error) && Field(doc, "tcp-concurrent", p.tcp_concurrent, error) &&
            Field(doc, "unified-delay", p.unified_delay, error) && Field(doc, "allow-lan", p.allow_lan, error) &&
            Field(doc, "external-controller", p.external_controller, error) &&
            Field(doc, "interface-name", p.interface_name, error) &&
            EnumField(doc, "find-process-mode", p.find_process_mode, error,
                      ByUnmarshal<component::process::FindProcessMode>) &&
            EnumField(doc, "mode", p.mode, error, ByUnmarshal<tunnel::mode::TunnelMode>) &&
            EnumField(doc, "log-level", p.log_level, error, log::ParseLogLevel);
  if (ok && p.mixed_port) {
    if (Error e = config::CheckPort("mixed-port", *p.mixed_port)) {
      error = e.Text();
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  auto tun = doc.find("tun");
  if (tun == doc.end() || tun->is_null()) return p;
  if (!tun->is_object()) {
    error = "tun: wrong kind of value";
    return std::nullopt;
  }
  for (const char* key : {"device", "stack", "dns-hijack", "auto-route", "route-address"}) {
    if (!tun->contains(key)) {
      error = Sprintf("tun: missing %s", key);
      return std::nullopt;
    }
  }
  TunPatch t;
  std::optional<bool> enable, auto_route;
  std::optional<std::string> device;
  std::optional<std::vector<std::string>> hijack, routes;
  std::optional<constant::TUNStack> stack;
  ok = Field(*tun, "enable", enable, error) && Field(*tun, "device", device, error) &&
       Field(*tun, "dns-hijack", hijack, error) && Field(*tun, "auto-route", auto_route, error) &&
       Field(*tun, "route-address", routes, error) && EnumField(*tun, "stack", stack, error, constant::ParseTUNStack);
  if (!ok) return std::nullopt;
  t.enable = enable.value_or(false);
  t.device = device.value_or("");
  t.stack = stack.value_or(constant::TUNStack());
  t.dns_hijack = hijack.value_or(std::vector<std::string>{});
  t.auto_route = auto_route.value_or(false);
  for (const std::string& text : routes.value_or(std::vector<std::string>{})) {
    auto prefix = netip::Prefix::Parse(text);
    if (!prefix) {
      error = prefix.error().Text();
      return std::nullopt;
    }
    t.route_address.push_back(*prefix);
  }
  p.tun = std::move(t);
  return p;
}

// The general settings the listeners take from the channel's configuration
// copy (the listener manager's own ports, a patch through the control
// interface included, give way to them).
void TakeListenerSettings(config::General& next, const config::General& from) {
  next.Port = from.Port;
  next.SocksPort = from.SocksPort;
  next.RedirPort = from.RedirPort;
  next.TProxyPort = from.TProxyPort;
  next.MixedPort = from.MixedPort;
  next.ShadowSocksConfig = from.ShadowSocksConfig;
  next.VmessConfig = from.VmessConfig;
  next.TuicServer = from.TuicServer;
  next.Tun = from.Tun;
  next.AllowLan = from.AllowLan;
  next.SkipAuthPrefixes = from.SkipAuthPrefixes;
  next.LanAllowedIPs = from.LanAllowedIPs;
  next.LanDisAllowedIPs = from.LanDisAllowedIPs;
  next.BindAddress = from.BindAddress;
}

// Brings the listeners in line with the current configuration; nothing
// while the app does not want them. `next` is the running engine's general
// settings as they are to be.
void updateListeners(config::General next) {
  if (!g_listening || !g_current) {
    executor::ApplyGeneral(next, {});
    return;
  }
  listener::PatchInboundListeners(g_current->Listeners, constant::Services()->tunnel, true);
  TakeListenerSettings(next, g_current->General);
  executor::ApplyGeneral(next, {.listeners = true});
}

// The keys of a patch present in `p`, put into `g`.
void Overlay(config::General& g, const UpdateParams& p) {
  if (p.mixed_port) g.MixedPort = *p.mixed_port;
  if (p.sniffing) g.Sniffing = *p.sniffing;
  if (p.find_process_mode) g.FindProcessMode = *p.find_process_mode;
  if (p.tcp_concurrent) g.TCPConcurrent = *p.tcp_concurrent;
  if (p.interface_name) g.Interface = *p.interface_name;
  if (p.unified_delay) g.UnifiedDelay = *p.unified_delay;
  if (p.mode) g.Mode = *p.mode;
  if (p.log_level) g.LogLevel = *p.log_level;
  if (p.ipv6) g.IPv6 = *p.ipv6;
  if (p.tun) {
    g.Tun.Enable = p.tun->enable;
    g.Tun.AutoRoute = p.tun->auto_route;
    g.Tun.Device = p.tun->device;
    g.Tun.RouteAddress = p.tun->route_address;
    g.Tun.DNSHijack = p.tun->dns_hijack;
    g.Tun.Stack = p.tun->stack;
  }
  // The app's LAN switch reaches a running engine through this update alone,
  // so allow-lan is applied like the keys above.
  if (p.allow_lan) g.AllowLan = *p.allow_lan;
}

// Hands the control-interface settings to the HTTP control interface and
// restarts its servers.
void applyRoute(const config::Config& cfg) {
  const config::Controller& c = cfg.Controller;
  if (!c.ExternalUI.empty()) component::settings::Engine().SetUIPath(constant::Paths().Resolve(c.ExternalUI));
  hub::route::Config r;
  r.Addr = c.ExternalController;
  r.TLSAddr = c.ExternalControllerTLS;
  r.UnixAddr = c.ExternalControllerUnix;
  r.PipeAddr = c.ExternalControllerPipe;
  r.Secret = c.Secret;
  r.Certificate = cfg.TLS.Certificate;
  r.PrivateKey = cfg.TLS.PrivateKey;
  r.ClientAuthType = cfg.TLS.ClientAuthType;
  r.ClientAuthCert = cfg.TLS.ClientAuthCert;
  r.EchKey = cfg.TLS.EchKey;
  r.DohServer = c.ExternalDohServer;
  r.IsDebug = cfg.General.LogLevel == log::LogLevel::kDebug;
  r.AllowOrigins = c.Cors.AllowOrigins;
  r.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  hub::route::ReCreateServer(r);
}

Task<Error> setupConfig(const SetupParams& params) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  component::settings::Engine().SetDefaultDelayTestURL(params.test_url);
  const std::string path = constant::JoinPath({constant::Paths().HomeDir(), constant::Paths().Config()});
  auto parse = [path] { return executor::ParseWithPath(path); };
  Result<config::Config> parsed = co_await RunBlocking(std::move(parse));
  // A configuration that does not parse changes nothing: the one running
  // keeps running (or, before the first, nothing runs), and the reply says
  // why. Falling back to defaults would route everything DIRECT while the
  // user believes the profile is in force.
  Error failure;
  if (parsed) {
    g_current = std::make_shared<config::Config>(std::move(*parsed));
    applyRoute(*g_current);
    co_await executor::ApplyConfig(*g_current);
  } else {
    failure = parsed.error();
    log::Errorln("setupConfig: %s; the running configuration stays", failure.Text());
  }
  executor::PatchSelections(constant::TunnelState()->ProxiesWithProviders(), params.selected_map);
  if (g_listening && g_current) updateListeners(executor::RunningGeneral());
  ReleaseMemory();
  co_return failure;
}

Task<Reply> SetupConfigAction(Json data) {
  SetupParams params;
  std::string error;
  std::optional<Json> doc = DocumentOf(data, error);
  if (doc && doc->is_object()) {
    try {
      if (auto it = doc->find("selected-map"); it != doc->end() && !it->is_null()) {
        params.selected_map = it->get<std::map<std::string, std::string>>();
      }
      if (auto it = doc->find("test-url"); it != doc->end() && !it->is_null()) {
        params.test_url = it->get<std::string>();
      }
    } catch (const Json::exception& e) {
      error = e.what();
      doc.reset();
    }
  } else if (doc) {
    error = "setup parameters are not a JSON object";
    doc.reset();
  }
  if (!doc) {
    log::Errorln("unmarshalRawConfig error %v", error);
    const SetupParams defaults;
    co_await setupConfig(defaults);
    co_return Reply{Json(error)};
  }
  Error err = co_await setupConfig(params);
  co_return Reply{Json(err.Text())};
}

Task<Reply> UpdateConfigAction(Json data) {
  std::string error;
  std::optional<Json> doc = DocumentOf(data, error);
  std::optional<UpdateParams> p;
  if (doc) p = DecodeUpdate(*doc, error);
  if (!p) co_return Reply{Json(error)};

  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  if (!g_current) co_return Reply{Json("no configuration has been set up")};
  // The channel's copy takes the patch; the running engine takes it over
  // its own settings, so a key left out changes nothing that a patch through
  // the control interface set, except what the listeners take from the copy.
  Overlay(g_current->General, *p);
  config::General next = executor::RunningGeneral();
  Overlay(next, *p);
  if (p->external_controller) {
    g_current->Controller.ExternalController = *p->external_controller;
    // Only the TCP server with the current secret; the empty text stops it.
    hub::route::Config r;
    r.Addr = *p->external_controller;
    r.Secret = g_current->Controller.Secret;
    hub::route::ReCreateServer(r);
  }
  updateListeners(std::move(next));
  co_return Reply{Json("")};
}

Task<Reply> StartListener(Json) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  g_listening = true;
  if (g_current) updateListeners(executor::RunningGeneral());
  component::resolver::ResetConnection();
  const bool bound = g_current && (g_current->General.MixedPort <= 0 ||
                                   g_current->General.MixedPort == listener::GetPorts().mixed_port);
  if (!bound) {
    g_listening = false;
    listener::StopListener();
    co_return Reply{Json(false)};
  }
  co_return Reply{Json(true)};
}

Task<Reply> StopListener(Json) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  g_listening = false;
  listener::StopListener();
  component::resolver::ResetConnection();
  co_return Reply{Json(true)};
}

}  // namespace

std::span<const ActionRow> SetupActions() {
  static constexpr ActionRow kRows[] = {
      {"setupConfig", SetupConfigAction},
      {"updateConfig", UpdateConfigAction},
      {"startListener", StartListener},
      {"stopListener", StopListener},
  };
  return kRows;
}

}  // namespace harlix::hub::channel
