/*
 * Turns a configuration document into a Config and supplies the blocking download for geo files.
 * Parse decodes the text; ParseRawConfig checks durations and ports, puts the document's general
 * settings in force for a limited scope and runs ParseSections, which fills the Config section by
 * section. Later sections use the results of earlier ones, so their order is part of the logic.
 * The first error ends the parse, and the partly filled Config is dropped with it.
 */
#include "Harlix/config/config.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/utils/env.h"
#include "Harlix/component/geodata/geodata.h"
#include "Harlix/component/http/request.h"
#include "Harlix/component/iface/iface.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/config/durations.h"
#include "Harlix/config/ports.h"
#include "Harlix/config/running_general.h"
#include "Harlix/config/tun.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"

namespace harlix::config {

// The geodata package asks synchronously, from the configuration's thread; a
// worker thread never blocks on a download.
Error DownloadGeoFile(const std::string& url, const std::string& path) {
  // BlockOn below holds the calling thread until the request is done. If that thread were a
  // worker, it could not serve its other tasks meanwhile.
  if (Runtime::CurrentWorker() >= 0) return Error::New("geodata download not available on a worker thread");
  // The request runs on a worker under the settings of the parse that asked
  // for the file (its User-Agent, dialing switches).
  auto [ctx, cancel] =
      Context::WithTimeout(component::settings::WithCurrent(Context::Background()), std::chrono::seconds(90));
  auto response = BlockOn(component::http::HttpRequest(ctx, url, "GET", {}, {}));
  cancel();
  if (!response) return response.error();
  if (response->status_code != 200) {
    return Errorf("can't download %s: %s", component::http::RedactURL(url), response->status);
  }
  // Written beside the destination so that the rename stays within one file system and replaces
  // the file in one step; a reader never opens a half-written `path`.
  const std::string temporary = path + ".download";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(response->body.data(), static_cast<std::streamsize>(response->body.size()));
    // Flushing pushes the buffered bytes out so that a full disk shows up here. A stream that
    // failed to open fails this test as well.
    if (!out.flush()) {
      std::remove(temporary.c_str());
      return Errorf("can't write %s", temporary);
    }
  }
  ::chmod(temporary.c_str(), 0644);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return Errorf("can't write %s", path);
  }
  return {};
}

namespace {

// Relative, not empty, and no ".." step that leaves its base.
bool IsLocalPath(std::string_view path) {
  // The checks below run on the cleaned form. "../up" is refused, while "..up" is an ordinary name
  // and passes.
  if (path.empty() || path.front() == '/') return false;
  std::string clean = constant::CleanPath(path);
  return clean != ".." && !clean.starts_with("../");
}

// Re-applies the general settings that were in force when it was made, when
// it goes out of scope.
class GeneralRestorer {
 public:
  // `undo` must hold a callable, since the destructor runs it unconditionally. Copying is disabled
  // because a second copy would undo twice.
  explicit GeneralRestorer(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~GeneralRestorer() { undo_(); }
  GeneralRestorer(const GeneralRestorer&) = delete;
  GeneralRestorer& operator=(const GeneralRestorer&) = delete;

 private:
  std::function<void()> undo_;
};

// A token list or user map absent from the document becomes an empty one, so later code need not
// tell the two apart.
TuicServer TuicServerOf(const RawTuicServer& raw) {
  TuicServer t;
  t.Enable = raw.Enable;
  t.Listen = raw.Listen;
  t.Token = raw.Token.value_or(std::vector<std::string>{});
  t.Users = raw.Users.value_or(std::map<std::string, std::string>{});
  t.Certificate = raw.Certificate;
  t.PrivateKey = raw.PrivateKey;
  t.CongestionController = raw.CongestionController;
  t.MaxIdleTime = raw.MaxIdleTime;
  t.AuthenticationTimeout = raw.AuthenticationTimeout;
  t.ALPN = raw.ALPN;
  t.MaxUdpRelayPacketSize = raw.MaxUdpRelayPacketSize;
  t.CWND = raw.CWND;
  return t;
}

// Steps 4 to 19 of the pipeline, each filling its part of `cfg`.
Error ParseSections(RawConfig& raw, Config& cfg) {
  // The order follows the dependencies: rules need the proxies, rule providers and sub-rules, DNS
  // needs the rule providers, and TUN needs the fake-IP range from DNS. Moving a section up can
  // hand it an empty table.
  auto controller = parseController(raw);
  if (!controller) return controller.error();
  cfg.Controller = std::move(*controller);

  cfg.Experimental = {raw.Experimental.QUICDisableGSO, raw.Experimental.QUICDisableECN, raw.Experimental.IP4PEnable};
  cfg.IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass, raw.IPTables.DnsRedirect};
  cfg.NTP = {raw.NTP.Enable,   raw.NTP.Server,      raw.NTP.Port,
             raw.NTP.Interval, raw.NTP.DialerProxy, raw.NTP.WriteToSystem};
  cfg.Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg.TLS = {raw.TLS.Certificate,    raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
             raw.TLS.ClientAuthCert, raw.TLS.EchKey,     raw.TLS.CustomTrustCert.value_or(std::vector<std::string>{})};

  auto proxies = parseProxies(raw);
  if (!proxies) return proxies.error();
  cfg.Proxies = std::move(proxies->proxies);
  cfg.Providers = std::move(proxies->providers);

  auto listeners = parseListeners(raw.Listeners.value_or(RawListeners{}));
  if (!listeners) return listeners.error();
  cfg.Listeners = std::move(*listeners);

  const component::settings::SnapshotPtr engine = component::settings::Current();
  log::Infoln("Geodata Loader mode: %s", engine->GeodataLoader);
  log::Infoln("Geosite Matcher implementation: %s", engine->GeositeMatcher);

  auto rule_providers = parseRuleProviders(raw);
  if (!rule_providers) return rule_providers.error();
  cfg.RuleProviders = std::move(*rule_providers);

  auto sub_rules = parseSubRules(raw, cfg.Proxies, cfg.RuleProviders);
  if (!sub_rules) return sub_rules.error();
  // The lists are copied, not moved, because parseRules below is still given the same table.
  for (auto& [name, list] : **sub_rules) cfg.SubRules[name] = list;

  auto rules = parseRules(raw.Rule, cfg.Proxies, cfg.RuleProviders, *sub_rules, "rules");
  if (!rules) return rules.error();
  cfg.Rules = std::move(*rules);

  auto hosts = parseHosts(raw);
  if (!hosts) return hosts.error();
  cfg.Hosts = std::move(*hosts);

  // This must come before parseDNS and parseTun, which read the fields cleared here. The
  // interfaces are looked at only when the document has IPv6 on.
  if (!raw.IPv6 || !verifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dns = parseDNS(raw.DNS, cfg.RuleProviders, raw.Profile.StoreFakeIP);
  if (!dns) return dns.error();
  cfg.DNS = std::move(*dns);

  cfg.General.Tun = parseTun(raw.Tun, cfg.DNS.FakeIPRange);
  cfg.General.TuicServer = TuicServerOf(raw.TuicServer);
  cfg.Users = parseAuthentication(raw.Authentication);

  cfg.Tunnels = raw.ParsedTunnels;
  // A tunnel may leave its proxy empty, but a name it gives must exist. The lookup needs the
  // finished proxy table, groups included.
  for (const Tunnel& t : cfg.Tunnels) {
    if (!t.proxy.empty() && !cfg.Proxies.contains(t.proxy)) return Errorf("tunnel proxy %s not found", t.proxy);
  }

  auto sniffer = parseSniffer(cfg.RuleProviders, raw.Sniffer);
  if (!sniffer) return sniffer.error();
  cfg.Sniffer = std::move(*sniffer);
  return {};
}

}  // namespace

Result<Controller> parseController(const RawConfig& raw) {
  // Two different rules apply: the folder may be absolute if the path settings accept it, whereas
  // the name must be relative, as it is appended to that folder. Empty values skip both checks.
  if (!raw.ExternalUI.empty() && !constant::Paths().IsSafePath(raw.ExternalUI)) {
    return Fail(constant::Paths().ErrNotSafePath(raw.ExternalUI));
  }
  if (!raw.ExternalUIName.empty() && !IsLocalPath(raw.ExternalUIName)) {
    return Fail(ErrorfKind(ErrorKind::kInvalid, "external UI name is not local: %s", raw.ExternalUIName));
  }
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Secret = raw.Secret;
  c.Cors = {raw.ExternalControllerCors.AllowOrigins, raw.ExternalControllerCors.AllowPrivateNetwork};
  return c;
}

// Splits at the first colon, so "alice:pa:ss" gives the user "alice" and the password "pa:ss". An
// entry without a colon is skipped without an error.
std::vector<component::auth::AuthUser> parseAuthentication(const std::vector<std::string>& entries) {
  std::vector<component::auth::AuthUser> users;
  for (const std::string& entry : entries) {
    auto colon = entry.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({entry.substr(0, colon), entry.substr(colon + 1)});
  }
  return users;
}

bool verifyIP6() {
  if (common::utils::EnvBool("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto interfaces = component::iface::Enumerate();
  if (!interfaces) return true;
  for (const auto& itf : *interfaces) {
    for (const auto& prefix : itf.Addresses) {
      netip::Addr ip = prefix.addr().Unmap();
      // A link-local fe80:: address is not enough, while a unique local one (fd00::/8) passes, as
      // nothing here excludes it.
      if (ip.Is6() && !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast()) {
        return true;
      }
    }
  }
  return false;
}

Result<Config> ParseRawConfig(RawConfig& raw) {
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();
  Config cfg;
  // Before the general settings are put in force for the parse: a duration
  // out of range must not reach the conversions that act on it.
  if (Error err = CheckDurations(raw)) return Fail(err);
  // Like the duration check, this runs before any setting changes, so a failure here has nothing
  // to restore.
  if (Error err = CheckPorts(raw)) return Fail(err);
  cfg.General = parseGeneral(raw);
  {
    // The inner braces set the span: the earlier settings return at the closing brace, or on the
    // early return when a section fails. Without the named variable the undo would run at the end
    // of this statement, before the sections are parsed.
    GeneralRestorer restore(temporaryUpdateGeneral(cfg.General));
    // On failure every proxy, provider, listener and rule built so far goes
    // with `cfg`: nothing of it has been started.
    if (Error err = ParseSections(raw, cfg)) return Fail(err);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: %dms", static_cast<std::int64_t>(elapsed.count()));
  return cfg;
}

Result<Config> Parse(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(*raw);
}

}  // namespace harlix::config
