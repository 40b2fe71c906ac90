// Configuration, restart and upgrade routes: the running general settings,
// replacing the whole configuration, patching single settings, and
// replacing the process with its own executable.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "Harlix/adapter/inbound/lan.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/component/process/find_process_mode.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/component/updater/core.h"
#include "Harlix/component/updater/geo.h"
#include "Harlix/component/updater/ui.h"
#include "Harlix/config/running_general.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/constant/tun.h"
#include "Harlix/hub/executor/executor.h"
#include "Harlix/hub/executor/general.h"
#include "Harlix/hub/route/answer.h"
#include "Harlix/hub/route/handlers.h"
#include "Harlix/listener/listener.h"
#include "Harlix/listener/tuic/manager.h"
#include "Harlix/log/level.h"
#include "Harlix/log/log.h"
#include "Harlix/log/printer.h"
#include "Harlix/tunnel/state.h"

// Handed to execve, so the restarted process keeps the current environment.
extern char** environ;

namespace harlix::hub::route {
namespace {

std::string Lower(std::string s) {
  // The cast keeps bytes above 127 from reaching std::tolower as negative values, which would be
  // undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A failed decoding of any key fails the whole body.
struct Decoder {
  // Only a reference is kept, so the document must outlive the decoder.
  const Json& doc;
  // Once false it stays false and later reads return nothing. Callers can therefore read many keys
  // in a row and test it once at the end, but they must test it: a failed read looks the same as a
  // missing key.
  bool ok = true;

  template <class T>
  std::optional<T> Get(const char* key) {
    // On a JSON null, find returns end, so a null body reads as if every key were missing.
    auto it = doc.find(key);
    if (!ok || it == doc.end() || it->is_null()) return std::nullopt;
    try {
      return it->get<T>();
    } catch (const Json::exception&) {
      ok = false;
      return std::nullopt;
    }
  }
  // An enumeration text, compared in lower case.
  template <class E>
  std::optional<E> Enum(const char* key) {
    auto text = Get<std::string>(key);
    if (!text) return std::nullopt;
    E e;
    // A true result here is an error. The text is lowered first, so RULE and rule are read alike.
    if (e.UnmarshalText(Lower(*text))) {
      ok = false;
      return std::nullopt;
    }
    return e;
  }
  // One bad prefix fails the whole list rather than being dropped. An empty array is a present
  // value, so it replaces a setting with an empty list, while a missing key leaves the setting
  // alone.
  std::optional<std::vector<netip::Prefix>> Prefixes(const char* key) {
    auto texts = Get<std::vector<std::string>>(key);
    if (!texts) return std::nullopt;
    std::vector<netip::Prefix> out;
    for (const auto& t : *texts) {
      auto p = netip::Prefix::Parse(t);
      if (!p) {
        ok = false;
        return std::nullopt;
      }
      out.push_back(*p);
    }
    return out;
  }
};

// The executable of the running process: what the system reports, made
// absolute against the working folder when relative.
Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the path is built from the returned length. A result
  // of 0 or -1 counts as not found.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(Errorf("cannot find executable path"));
  std::string path(buf, static_cast<size_t>(n));
  if (!path.starts_with('/')) {
    // Dropping the leading ./ keeps it out of the joined path: ./bin/app in /opt becomes
    // /opt/bin/app.
    if (path.starts_with("./")) path = path.substr(2);
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return Fail(Errorf("cannot find executable path"));
    path = std::string(cwd) + "/" + path;
  }
  return path;
}

// The process's arguments, the program name first.
std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a zero byte, and empty ones are kept: the bytes a, 0, 0, b, 0 give a, an
  // empty text and b. After the last zero, start equals the size and the loop ends without adding
  // an extra entry.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  // The separator goes before every item but the first, so the list has no trailing blank.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + Quote(items[i]);
  return out + "]";
}

// Shuts the engine down and replaces the process image with the executable at path, passing on the
// same arguments and environment. On success it does not return, so anything that must still
// happen, such as sending an answer, has to come first.
void restartExecutable(const std::string& path) {
  executor::Shutdown();
  std::vector<std::string> args = ProcessArguments();
  // Leaves out the program name for the log line only. The minimum avoids stepping past the end
  // when no arguments could be read.
  std::vector<std::string> rest(args.begin() + std::min<size_t>(1, args.size()), args.end());
  log::Infoln("restarting: %q %s", path, QuotedList(rest));
  // A successful execve discards the memory of this process, and output still buffered there would
  // be lost with it.
  log::FlushOutput();
  // These pointers lead into the strings of args, which must neither change nor go away before
  // execve. The array has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), environ);
  // execve returns only when it fails, so reaching this line means the restart did not happen,
  // with the engine already shut down.
  log::Fatalln("restarting: %s", Error::FromErrno(errno).Text());
}

// The TUN settings `base` with `enable` from the schema and every other key
// of the schema that is present in place of its setting; nothing when a
// value does not decode.
std::optional<config::Tun> pointerOrDefaultTun(config::Tun base, const Json& schema) {
  Decoder d{schema};
  // Overwrites a field only when a value was decoded. Lists are replaced as a whole, not merged
  // with the earlier entries.
  auto set = [](auto& field, auto value) {
    if (value) field = std::move(*value);
  };
  // Unlike the other keys, a missing enable does not keep the earlier setting: a body with only an
  // mtu of 9000 sets the MTU and turns enable off.
  base.Enable = d.Get<bool>("enable").value_or(false);
  set(base.Device, d.Get<std::string>("device"));
  if (auto text = d.Get<std::string>("stack")) {
    auto stack = constant::ParseTUNStack(*text);
    // An unknown stack name fails outright, since the decoder's flag only covers what the decoder
    // itself reads.
    if (!stack) return std::nullopt;
    base.Stack = *stack;
  }
  set(base.DNSHijack, d.Get<std::vector<std::string>>("dns-hijack"));
  set(base.AutoRoute, d.Get<bool>("auto-route"));
  set(base.AutoDetectInterface, d.Get<bool>("auto-detect-interface"));
  set(base.MTU, d.Get<std::uint32_t>("mtu"));
  set(base.GSO, d.Get<bool>("gso"));
  set(base.GSOMaxSize, d.Get<std::uint32_t>("gso-max-size"));
  set(base.Inet6Address, d.Prefixes("inet6-address"));
  set(base.IPRoute2TableIndex, d.Get<std::int64_t>("iproute2-table-index"));
  set(base.IPRoute2RuleIndex, d.Get<std::int64_t>("iproute2-rule-index"));
  set(base.AutoRedirect, d.Get<bool>("auto-redirect"));
  set(base.AutoRedirectInputMark, d.Get<std::uint32_t>("auto-redirect-input-mark"));
  set(base.AutoRedirectOutputMark, d.Get<std::uint32_t>("auto-redirect-output-mark"));
  if (auto texts = d.Get<std::vector<std::string>>("loopback-address")) {
    // Cleared first so that the given addresses replace the old ones; an empty array leaves none.
    base.LoopbackAddress.clear();
    for (const auto& text : *texts) {
      auto ip = netip::Addr::Parse(text);
      if (!ip) return std::nullopt;
      base.LoopbackAddress.push_back(*ip);
    }
  }
  set(base.StrictRoute, d.Get<bool>("strict-route"));
  set(base.RouteAddress, d.Prefixes("route-address"));
  set(base.RouteAddressSet, d.Get<std::vector<std::string>>("route-address-set"));
  set(base.RouteExcludeAddress, d.Prefixes("route-exclude-address"));
  set(base.RouteExcludeAddressSet, d.Get<std::vector<std::string>>("route-exclude-address-set"));
  set(base.IncludeInterface, d.Get<std::vector<std::string>>("include-interface"));
  set(base.ExcludeInterface, d.Get<std::vector<std::string>>("exclude-interface"));
  set(base.IncludeUID, d.Get<std::vector<std::uint32_t>>("include-uid"));
  set(base.IncludeUIDRange, d.Get<std::vector<std::string>>("include-uid-range"));
  set(base.ExcludeUID, d.Get<std::vector<std::uint32_t>>("exclude-uid"));
  set(base.ExcludeUIDRange, d.Get<std::vector<std::string>>("exclude-uid-range"));
  set(base.IncludeAndroidUser, d.Get<std::vector<std::int64_t>>("include-android-user"));
  set(base.IncludePackage, d.Get<std::vector<std::string>>("include-package"));
  set(base.ExcludePackage, d.Get<std::vector<std::string>>("exclude-package"));
  set(base.EndpointIndependentNat, d.Get<bool>("endpoint-independent-nat"));
  set(base.UDPTimeout, d.Get<std::int64_t>("udp-timeout"));
  set(base.FileDescriptor, d.Get<std::int64_t>("file-descriptor"));
  set(base.Inet4RouteAddress, d.Prefixes("inet4-route-address"));
  set(base.Inet6RouteAddress, d.Prefixes("inet6-route-address"));
  set(base.Inet4RouteExcludeAddress, d.Prefixes("inet4-route-exclude-address"));
  set(base.Inet6RouteExcludeAddress, d.Prefixes("inet6-route-exclude-address"));
  set(base.RecvMsgX, d.Get<bool>("recvmsgx"));
  set(base.SendMsgX, d.Get<bool>("sendmsgx"));
  // Covers all the reads above at once. Without this check a value of the wrong kind would be
  // taken for a missing key and silently ignored.
  if (!d.ok) return std::nullopt;
  return base;
}

// The TUIC-server settings `base` with `enable` from the schema and the
// schema's other keys in place of their settings; nothing when a value does
// not decode.
std::optional<config::TuicServer> pointerOrDefaultTuicServer(config::TuicServer base, const Json& schema) {
  Decoder d{schema};
  auto set = [](auto& field, auto value) {
    if (value) field = std::move(*value);
  };
  // A missing enable means off here as well, whatever the base says.
  base.Enable = d.Get<bool>("enable").value_or(false);
  set(base.Listen, d.Get<std::string>("listen"));
  set(base.Token, d.Get<std::vector<std::string>>("token"));
  set(base.Users, d.Get<std::map<std::string, std::string>>("users"));
  set(base.Certificate, d.Get<std::string>("certificate"));
  set(base.PrivateKey, d.Get<std::string>("private-key"));
  set(base.CongestionController, d.Get<std::string>("congestion-controller"));
  set(base.MaxIdleTime, d.Get<std::int64_t>("max-idle-time"));
  set(base.AuthenticationTimeout, d.Get<std::int64_t>("authentication-timeout"));
  set(base.ALPN, d.Get<std::vector<std::string>>("alpn"));
  set(base.MaxUdpRelayPacketSize, d.Get<std::int64_t>("max-udp-relay-packet-size"));
  set(base.CWND, d.Get<std::int64_t>("cwnd"));
  if (!d.ok) return std::nullopt;
  return base;
}

Response StatusOK() {
  Json out = Json::object();
  out["status"] = "ok";
  return JSONAnswer(out);
}

}  // namespace

Task<Response> getConfigs(Request&) {
  // The general settings arrive as JSON text and are parsed again so that JSONAnswer can write
  // them with its own escaping and headers.
  Json general = Json::parse(config::GeneralJSON(config::GetGeneral()), nullptr, false);
  co_return JSONAnswer(general);
}

Task<Response> updateConfigs(Request& r) {
  auto body = DecodeBody(r);
  // A null body is accepted and reads as having no keys, which leads to the default configuration
  // file below.
  if (!body || !(body->is_object() || body->is_null())) co_return ErrorAnswer(400, kErrBadRequest);
  Decoder d{*body};
  // A non-empty payload wins, and path is then not looked at. An empty text counts the same as a
  // missing key for both.
  const std::string payload = d.Get<std::string>("payload").value_or("");
  std::string path = d.Get<std::string>("path").value_or("");
  if (!d.ok) co_return ErrorAnswer(400, kErrBadRequest);

  // The same lock as the command channel's configuration work: a parse puts
  // the document's general settings into force while it runs, so two must
  // never overlap.
  AsyncMutex::Guard guard = co_await executor::ConfigLock().Lock();
  // Holds a failure until one of the two branches below assigns the parse result.
  Result<config::Config> cfg = Fail(Errorf("no configuration"));
  if (!payload.empty()) {
    // The text is captured by value, so the work owns what it reads.
    auto parse = [payload] { return config::Parse(payload); };
    cfg = co_await RunBlocking(std::move(parse));
  } else {
    if (!path.empty()) {
      // The absolute check comes first and has its own message; only then is the path put to
      // IsSafePath. The default path below is not put through either check.
      if (!path.starts_with('/')) co_return ErrorAnswer(400, "path is not a absolute path");
      if (!constant::Paths().IsSafePath(path)) {
        co_return ErrorAnswer(400, constant::Paths().ErrNotSafePath(path).Text());
      }
    } else {
      path = constant::Paths().Resolve(constant::Paths().Config());
    }
    auto parse = [path] { return executor::ParseWithPath(path); };
    cfg = co_await RunBlocking(std::move(parse));
  }
  // A failed parse returns before ApplyConfig is called.
  if (!cfg) co_return ErrorAnswer(400, cfg.error().Text());
  // The guard is still held here and is released when the coroutine ends, so parsing and applying
  // form one step for others who take the lock.
  co_await executor::ApplyConfig(*cfg);
  co_return NoContent();
}

// Overlays the keys of the body on the running general settings. The simple keys are decoded
// first, without the lock; the nested tun and tuic-server objects need the running values as their
// base and are read under it. Every failure is gathered in the decoder's flag, and nothing is
// applied until that flag has been checked once for all keys.
Task<Response> patchConfigs(Request& r) {
  auto body = DecodeBody(r);
  if (!body || !(body->is_object() || body->is_null())) co_return ErrorAnswer(400, kErrBadRequest);
  // A null body becomes an empty object. This copy must outlive the decoder, which refers to it.
  const Json doc = body->is_null() ? Json::object() : *body;
  Decoder d{doc};
  // A missing port stays empty and keeps the running value, which is different from a given 0.
  auto port = d.Get<int>("port");
  auto socks_port = d.Get<int>("socks-port");
  auto redir_port = d.Get<int>("redir-port");
  auto tproxy_port = d.Get<int>("tproxy-port");
  auto mixed_port = d.Get<int>("mixed-port");
  auto ss_config = d.Get<std::string>("ss-config");
  auto vmess_config = d.Get<std::string>("vmess-config");
  auto allow_lan = d.Get<bool>("allow-lan");
  auto skip_auth = d.Prefixes("skip-auth-prefixes");
  auto lan_allowed = d.Prefixes("lan-allowed-ips");
  auto lan_disallowed = d.Prefixes("lan-disallowed-ips");
  auto bind_address = d.Get<std::string>("bind-address");
  auto mode = d.Enum<tunnel::mode::TunnelMode>("mode");
  auto find_process = d.Enum<component::process::FindProcessMode>("find-process-mode");
  std::optional<log::LogLevel> level;
  // The level is parsed by a function of its own, so its failure is passed into the decoder's flag
  // by hand.
  if (auto text = d.Get<std::string>("log-level")) {
    auto l = log::ParseLogLevel(Lower(*text));
    if (l)
      level = *l;
    else
      d.ok = false;
  }
  auto ipv6 = d.Get<bool>("ipv6");
  auto sniffing = d.Get<bool>("sniffing");
  auto tcp_concurrent = d.Get<bool>("tcp-concurrent");
  auto interface_name = d.Get<std::string>("interface-name");
  // The engine's general settings as they run, the TUN and TUIC-server
  // settings as last handed to the listener manager, overlaid with the body;
  // read under the configuration lock, so no other apply comes in between.
  AsyncMutex::Guard guard = co_await executor::ConfigLock().Lock();
  // Changes are collected in this local copy, so leaving early with an error drops them all.
  config::General next = executor::RunningGeneral();
  next.TuicServer = config::ConfigTuic(listener::tuic::LastTuicConf());
  if (auto it = doc.find("tun"); it != doc.end() && !it->is_null()) {
    // A value that is not an object, such as true, is an error, while null is treated as a missing
    // key.
    auto tun = it->is_object() ? pointerOrDefaultTun(next.Tun, *it) : std::nullopt;
    if (tun) {
      next.Tun = std::move(*tun);
    } else {
      d.ok = false;
    }
  }
  if (auto it = doc.find("tuic-server"); it != doc.end() && !it->is_null()) {
    auto tuic = it->is_object() ? pointerOrDefaultTuicServer(next.TuicServer, *it) : std::nullopt;
    if (tuic) {
      next.TuicServer = std::move(*tuic);
    } else {
      d.ok = false;
    }
  }
  // A port out of range is refused before anything changes: taken as given
  // it would close the listener it names.
  for (const auto& p : {port, socks_port, redir_port, tproxy_port, mixed_port}) {
    // Both ends are allowed: 0 and 65535 pass, -1 and 65536 do not.
    if (p && (*p < 0 || *p > 65535)) d.ok = false;
  }
  // The single gate for the whole body: one bad key refuses the good ones too, so a patch is never
  // applied in part because of a decoding error.
  if (!d.ok) co_return ErrorAnswer(400, kErrBadRequest);

  // Copies only the values that were given; the other fields keep what RunningGeneral returned.
  auto set = [](auto& field, const auto& value) {
    if (value) field = *value;
  };
  set(next.AllowLan, allow_lan);
  set(next.SkipAuthPrefixes, skip_auth);
  set(next.LanAllowedIPs, lan_allowed);
  set(next.LanDisAllowedIPs, lan_disallowed);
  set(next.BindAddress, bind_address);
  set(next.Sniffing, sniffing);
  set(next.TCPConcurrent, tcp_concurrent);
  set(next.Interface, interface_name);
  set(next.Port, port);
  set(next.SocksPort, socks_port);
  set(next.RedirPort, redir_port);
  set(next.TProxyPort, tproxy_port);
  set(next.MixedPort, mixed_port);
  set(next.ShadowSocksConfig, ss_config);
  set(next.VmessConfig, vmess_config);
  set(next.Mode, mode);
  set(next.FindProcessMode, find_process);
  set(next.LogLevel, level);
  set(next.IPv6, ipv6);

  // The command channel's configuration copy is not changed: its next
  // update brings the listeners back to what that copy says.
  executor::ApplyGeneral(next, {.listeners = true});
  co_return NoContent();
}

Task<Response> updateGeoDatabases(Request&) {
  auto update = [] { return component::updater::UpdateGeoDatabases(); };
  // The handler waits for the update to end, so the answer carries its real outcome.
  Error err = co_await RunBlocking(std::move(update));
  if (err) {
    log::Errorln("[GEO] update GEO databases failed: %v", err.Text());
    co_return ErrorAnswer(500, err.Text());
  }
  co_return NoContent();
}

Task<Response> restart(Request&) {
  auto path = ExecutablePath();
  // The path is looked up before success is promised, so a failure here can still be answered.
  if (!path) co_return ErrorAnswer(500, Sprintf("getting path: %s", path.error().Text()));
  Response ok = StatusOK();
  // The restart is stored in the response instead of being run here, because a successful execve
  // would never come back to return the answer. The path is captured by value, as this coroutine's
  // locals are gone by then.
  ok.after = [p = *path] { restartExecutable(p); };
  co_return ok;
}

Task<Response> upgradeCore(Request& r) {
  log::Infoln("start update");
  // Read before the update: once the running file has been replaced, Linux may report the old one
  // with a deleted mark behind its name.
  auto path = ExecutablePath();
  if (!path) co_return ErrorAnswer(500, Sprintf("getting path: %s", path.error().Text()));
  const std::string channel = r.QueryOr("channel");
  // Only the exact text true forces the update; 1 or TRUE does not.
  const bool force = r.QueryOr("force") == "true";
  auto update = [p = *path, channel, force] {
    return component::updater::DefaultCoreUpdater().Update(p, channel, force);
  };
  Error err = co_await RunBlocking(std::move(update));
  // A failed update returns without a restart callback, so the process goes on running.
  if (err) {
    log::Warnln("%s", err.Text());
    co_return ErrorAnswer(500, err.Text());
  }
  Response ok = StatusOK();
  ok.after = [p = *path] { restartExecutable(p); };
  co_return ok;
}

Task<Response> updateUI(Request&) {
  // The updater is fetched before the work is handed over and is kept by the closure.
  auto download = [updater = executor::UIUpdater()] { return updater->DownloadUI(); };
  Error err = co_await RunBlocking(std::move(download));
  if (err) {
    log::Warnln("%s", err.Text());
    co_return ErrorAnswer(500, err.Text());
  }
  co_return StatusOK();
}

}  // namespace harlix::hub::route
