#include "Harlix/hub/executor/executor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "Harlix/adapter/outboundgroup/groupbase.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/utils/file.h"
#include "Harlix/component/auth/auth.h"
#include "Harlix/component/ca/trust.h"
#include "Harlix/component/profile/cachefile/cachefile.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/sniffer/dispatcher.h"
#include "Harlix/component/updater/ui.h"
#include "Harlix/config/running_general.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/dns/enhancer.h"
#include "Harlix/dns/middleware.h"
#include "Harlix/dns/resolver.h"
#include "Harlix/dns/server.h"
#include "Harlix/hub/executor/general.h"
#include "Harlix/listener/auth/auth.h"
#include "Harlix/listener/inner/inner.h"
#include "Harlix/listener/listener.h"
#include "Harlix/log/log.h"
#include "Harlix/ntp/service/service.h"
#include "Harlix/tunnel/state.h"

namespace harlix::hub::executor {
namespace {

namespace resolver = component::resolver;

AsyncMutex& ExecutorLock() {
  static AsyncMutex mu;
  return mu;
}

// The web-UI updater of the configuration in force.
struct UIUpdaterHolder {
  std::mutex mu;
  std::shared_ptr<component::updater::UIUpdater> updater =
      std::make_shared<component::updater::UIUpdater>("", "", false);
};
UIUpdaterHolder& UIUpdaterSlot() {
  static auto* holder = new UIUpdaterHolder();  // lives for the whole process
  return *holder;
}

// Tells the engine's observer of provider loads (the app).
void CallLoadedHook(const std::string& name, const Error& err) {
  if (const constant::EngineServicesPtr services = constant::Services(); services->provider_loaded) {
    services->provider_loaded(name, err);
  }
}

void updateUsers(const std::vector<component::auth::AuthUser>& users) {
  if (users.empty()) {
    listener::auth::Default()->SetAuthenticator(nullptr);
    return;
  }
  listener::auth::Default()->SetAuthenticator(component::auth::NewAuthenticator(users));
  log::Infoln("Authentication of local server updated");
}

// The sniffer dispatcher of the settings, and the error of building it
// (then a disabled one, which sniffs nothing).
struct SnifferBuild {
  constant::sniffer::DispatcherPtr dispatcher;
  Error error;
};
SnifferBuild buildSniffer(const config::SnifferSettings& settings) {
  auto dispatcher = component::sniffer::NewDispatcher(settings);
  if (dispatcher) return {*dispatcher, {}};
  SnifferBuild out{nullptr, dispatcher.error()};
  if (auto empty = component::sniffer::NewDispatcher(component::sniffer::Config{})) out.dispatcher = *empty;
  return out;
}

void updateSniffer(tunnel::State& state, const SnifferBuild& built, const config::SnifferSettings& settings) {
  if (built.error) log::Warnln("initial sniffer failed, err:%v", built.error);
  state.InstallSniffer(built.dispatcher);
  if (settings.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

void updateNTP(const config::NTP& ntp) {
  if (!ntp.Enable) {
    ntp::service::ReCreateNTPService("", 0, "", false);
    return;
  }
  ntp::service::ReCreateNTPService(NTPAddress(ntp.Server, ntp.Port), static_cast<int>(ntp.Interval), ntp.DialerProxy,
                                   ntp.WriteToSystem);
}

Task<void> updateDNS(const config::DNS& c, bool general_ipv6) {
  if (!c.Enable) {
    resolver::DefaultResolver.store(nullptr);
    resolver::DefaultHostMapper.store(nullptr);
    resolver::DefaultService.store(nullptr);
    resolver::ProxyServerHostResolver.store(nullptr);
    resolver::DirectHostResolver.store(nullptr);
    const std::string no_address;
    co_await dns::ReCreateServer(no_address, nullptr);
    co_return;
  }
  const bool ipv6 = general_ipv6 && c.IPv6;
  dns::Config rc = c.ResolverConfig();
  rc.IPv6 = ipv6;
  std::shared_ptr<dns::Resolvers> resolvers = dns::NewResolver(rc);

  dns::ResolverEnhancerPtr mapper =
      dns::NewEnhancer(ipv6, c.EnhancedMode, c.FakeIPPool, c.FakeIPPool6, c.FakeIPSkipper, c.UseHosts);
  // The fake-IP assignments and the address-to-name mapping survive a
  // reload when an earlier mapper is installed.
  if (auto previous = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::DefaultHostMapper.load())) {
    mapper->PatchFrom(*previous);
  }
  std::shared_ptr<dns::Service> service = dns::NewService(resolvers->GeneralResolver, *mapper);

  resolver::DefaultResolver.store(resolvers);
  resolver::DefaultHostMapper.store(mapper);
  resolver::DefaultService.store(service);
  resolver::ProxyServerHostResolver.store(!c.ProxyServerNameserver.empty() && resolvers->ProxyResolver
                                              ? resolvers->ProxyResolver
                                              : resolvers->GeneralResolver);
  resolver::DirectHostResolver.store(!c.DirectNameServer.empty() && resolvers->DirectResolver
                                         ? resolvers->DirectResolver
                                         : resolvers->GeneralResolver);
  co_await dns::ReCreateServer(c.Listen, service);
}

// The owner of the providers' initial loads of the configuration in force;
// the next applied configuration and the engine's end stop it. Never
// destroyed: loads still running at exit count themselves out of it.
struct ProviderLoads {
  std::mutex mu;
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
};
ProviderLoads& providerLoads() {
  static auto* loads = new ProviderLoads();
  return *loads;
}

// Stops the loads of the previous configuration and returns the owner of
// the next ones.
std::shared_ptr<TaskGroup> renewProviderLoads() {
  auto& loads = providerLoads();
  std::lock_guard lk(loads.mu);
  loads.tasks->Stop();
  loads.tasks = std::make_shared<TaskGroup>();
  return loads.tasks;
}

// Starts the initial load of every provider at once in a task of `owner`;
// the caller goes on while they load.
template <class Map>
void loadProvider(TaskGroup& owner, const Map& providers, const char* failure_format) {
  for (const auto& [name, provider] : providers) {
    auto load = [](auto p, std::string fmt) -> Task<void> {
      if (p->VehicleType() == constant::provider::VehicleType::kCompatible) {
        log::Infoln("Start initial compatible provider %s", p->Name());
      } else {
        log::Infoln("Start initial provider %s", p->Name());
      }
      Error err = co_await p->Initial();
      if (err) log::Warnln(fmt, p->Name(), err);
      CallLoadedHook(p->Name(), err);
    };
    owner.Spawn(load(provider, failure_format), "provider initial load");
  }
}

// The web-UI updater of the new controller settings, which downloads the UI
// now when automatic download applies (failures are only logged). The two
// geo update settings need nothing here: the general settings carry them,
// and nothing in the engine updates geo data on a schedule.
Task<void> updateUpdater(const config::Controller& c) {
  auto updater = component::updater::UIUpdater::New(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
  {
    std::lock_guard lk(UIUpdaterSlot().mu);
    UIUpdaterSlot().updater = updater;
  }
  auto download = [updater] { updater->AutoDownloadUI(); };
  co_await RunBlocking(std::move(download));
}

void patchSelectGroup(const config::Proxies& proxies) {
  auto stored = component::profile::cachefile::Cache().SelectedMap();
  if (!stored || stored->empty()) return;
  PatchSelections(proxies, *stored);
}

}  // namespace

std::shared_ptr<component::updater::UIUpdater> UIUpdater() {
  std::lock_guard lk(UIUpdaterSlot().mu);
  return UIUpdaterSlot().updater;
}

AsyncMutex& ConfigLock() {
  static auto* mu = new AsyncMutex();  // lives for the whole process
  return *mu;
}

std::string NTPAddress(std::string_view server, std::int64_t port) {
  std::string host(server);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

void PatchSelections(const std::map<std::string, constant::ProxyPtr>& proxies,
                     const std::map<std::string, std::string>& selections) {
  for (const auto& [name, proxy] : proxies) {
    auto it = selections.find(name);
    if (it == selections.end() || !proxy) continue;
    auto adapter = proxy->Adapter();
    if (auto* group = dynamic_cast<adapter::outboundgroup::SelectAble*>(adapter.get())) group->ForceSet(it->second);
  }
}

Result<std::string> readConfig(const std::string& path) {
  auto read = common::utils::ReadRegularFile(path, kMaxConfigBytes);
  if (!read) return Fail(read.error());
  std::string data = std::move(*read);
  if (data.empty()) return Fail(Errorf("configuration file %s is empty", path));
  return data;
}

Result<config::Config> ParseWithPath(const std::string& path) {
  auto data = readConfig(path);
  if (!data) return Fail(data.error());
  return config::Parse(*data);
}

Task<void> ApplyConfig(const config::Config& cfg) {
  AsyncMutex::Guard guard = co_await ExecutorLock().Lock();
  // The engine's tunnel state and tunnel, which the configuration is put in.
  const constant::EngineServicesPtr services = constant::Services();
  tunnel::State& state = *services->tunnel_state;
  // Every setting of this configuration in one snapshot, published first so
  // that the log lines of the apply already follow its level.
  const SnifferBuild sniffer = buildSniffer(cfg.Sniffer);
  config::General general = cfg.General;
  general.Sniffing = sniffer.dispatcher && sniffer.dispatcher->Enable();
  ApplyGeneral(general, {.listeners = false, .log_lines = true, .also = [&](component::settings::Snapshot& s) {
                           s.IP4PEnable = cfg.Experimental.IP4PEnable;
                           s.QUICDisableGSO = cfg.Experimental.QUICDisableGSO;
                           s.QUICDisableECN = cfg.Experimental.QUICDisableECN;
                           if (cfg.DNS.Enable) s.UseSystemHosts = cfg.DNS.UseSystemHosts;
                           s.StoreSelected = cfg.Profile.StoreSelected;
                         }});
  state.OnSuspend();

  component::ca::ResetCertificate();
  for (const std::string& cert : cfg.TLS.CustomTrustCert) {
    if (Error err = component::ca::AddCertificate(cert)) log::Warnln("%s\nadd error: %s", cert, err.Text());
  }
  updateUsers(cfg.Users);
  state.UpdateProxies(cfg.Proxies, cfg.Providers);
  state.UpdateRules(cfg.Rules, cfg.SubRules, cfg.RuleProviders);
  updateSniffer(state, sniffer, cfg.Sniffer);
  resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>(cfg.Hosts));
  updateNTP(cfg.NTP);
  co_await updateDNS(cfg.DNS, cfg.General.IPv6);
  listener::PatchTunnel(cfg.Tunnels, services->tunnel);

  state.OnInnerLoading();
  listener::inner::New(services->tunnel);
  const std::shared_ptr<TaskGroup> loads = renewProviderLoads();
  loadProvider(*loads, cfg.Providers, "initial proxy provider %s error: %v");

  if (cfg.Profile.StoreSelected) patchSelectGroup(cfg.Proxies);
  loadProvider(*loads, cfg.RuleProviders, "initial rule provider %s error: %v");

  state.OnRunning();
  co_await updateUpdater(cfg.Controller);
  resolver::ResetConnection();
}

void Shutdown() {
  {
    auto& loads = providerLoads();
    std::lock_guard lk(loads.mu);
    loads.tasks->Stop();
  }
  resolver::StoreFakePoolState();
  log::Warnln("Harlix shutting down");
}

}  // namespace harlix::hub::executor
