// The general actions of the command channel: init and shut-down, files,
// proxies and delay tests, traffic and connections, logs, geo data and
// memory. The configuration, provider and geo data actions have files of
// their own.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "Harlix/adapter/outboundgroup/groupbase.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/utils/file.h"
#include "Harlix/common/utils/json_object.h"
#include "Harlix/component/geodata/geodata.h"
#include "Harlix/component/memory/memory.h"
#include "Harlix/component/mmdb/mmdb.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/config/config.h"
#include "Harlix/config/raw_config.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/hub/channel/channel.h"
#include "Harlix/hub/channel/internal.h"
#include "Harlix/hub/executor/executor.h"
#include "Harlix/listener/listener.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/manager.h"

namespace harlix::hub::channel {
namespace {

namespace statistic = tunnel::statistic;

std::atomic<bool> g_init{false};

// At most this many delay tests of asyncTestDelay run at once; a waiting
// one starts as soon as a running one ends.
constexpr size_t kDelayBatch = 50;
Chan<bool>& DelaySlots() {
  static auto* slots = new Chan<bool>(kDelayBatch);
  return *slots;
}

// The one log subscription of the channel, and the task that pumps it.
std::mutex log_mu;
common::observable::Subscription<log::Event> log_sub;
TaskGroup& LogPump() {
  static auto* pump = new TaskGroup();
  return *pump;
}
constexpr auto kLogPumpDrain = std::chrono::seconds(1);

Task<void> PumpLog(common::observable::Subscription<log::Event> sub) {
  while (auto event = co_await sub->Recv()) {
    const log::LogLevel level = log::Level();
    if (level == log::LogLevel::kSilent || event->log_level < level) continue;
    Json payload;
    payload["LogLevel"] = event->Type();
    payload["Payload"] = event->payload;
    Push("log", std::move(payload));
  }
}

void StopLogLocked() {
  if (log_sub) log::UnSubscribe(log_sub);
  log_sub.reset();
}

void ForceGc() {
  log::Infoln("[APP] request force GC");
  ReleaseMemory();
}

// Reads a file for validateConfig and getConfig: an empty file is a
// document of defaults.
Result<config::RawConfig> ReadRaw(const std::string& path) {
  auto data = common::utils::ReadRegularFile(path, executor::kMaxConfigBytes);
  if (!data) return Fail(data.error());
  return config::UnmarshalRawConfig(*data);
}

Json ErrorText(const Error& err) { return Json(err.Text()); }

// The JSON text of an {up, down} pair.
Json TrafficText(std::pair<std::int64_t, std::int64_t> updown) {
  Json t;
  t["up"] = updown.first;
  t["down"] = updown.second;
  return Json(t.dump());
}

Task<Reply> InitTravine(Json data) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  std::string error;
  auto params = DocumentOf(data, error);
  if (!params || !params->is_object()) co_return Reply{Json(false)};
  auto home = params->find("home-dir");
  if (home != params->end() && !home->is_string()) co_return Reply{Json(false)};
  if (!g_init.load()) {
    constant::Paths().SetHomeDir(home == params->end() ? std::string() : home->get<std::string>());
    g_init.store(true);
  }
  co_return Reply{Json(g_init.load())};
}

Task<Reply> GetIsInit(Json) { co_return Reply{Json(g_init.load())}; }

Task<Reply> Shutdown(Json) {
  listener::ShutdownListeners();
  executor::Shutdown();
  ForceGc();
  g_init.store(false);
  co_return Reply{Json(true)};
}

Task<Reply> ForceGcAction(Json) {
  ForceGc();
  co_return Reply{Json(true)};
}

Task<Reply> Crash(Json) { co_return Reply{Json(true), 0, true}; }

// The whole parse of the file, nothing applied: what setupConfig would
// refuse is refused here too. The check has no effect on disk or network:
// a geo rule whose file is missing is checked for its form only, and the
// file is fetched when the configuration is set up, from the geo source the
// running configuration names (a subscription checked on its own names
// none, and its default source may be out of reach).
Error ParseFile(const std::string& path) {
  component::geodata::HoldFiles hold;
  auto raw = ReadRaw(path);
  if (!raw) return raw.error();
  auto parsed = config::ParseRawConfig(*raw);
  return parsed ? Error() : parsed.error();
}

Task<Reply> ValidateConfig(Json data) {
  auto path = TextOf(data);
  if (!path) co_return WrongKind("a text");
  // A parse puts its general settings in force while it runs, so it must
  // not overlap setupConfig's.
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  auto parse = [p = *path] { return ParseFile(p); };
  Error err = co_await RunBlocking(std::move(parse));
  co_return Reply{ErrorText(err)};
}

Task<Reply> GetConfig(Json data) {
  auto path = TextOf(data);
  if (!path) co_return WrongKind("a text");
  auto read = [p = *path] { return ReadRaw(p); };
  auto raw = co_await RunBlocking(std::move(read));
  if (!raw) co_return Reply{ErrorText(raw.error()), -1};
  co_return Reply{Json::parse(config::RawConfigJSON(*raw))};
}

Task<Reply> GetProxies(Json) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  co_return Reply{common::utils::ObjectOfDistinctKeys<Json>(constant::TunnelState()->ProxiesWithProviders(),
                                                            [](const constant::ProxyPtr& proxy) {
                                                              auto text = proxy->MarshalJSON();
                                                              return text ? Json::parse(*text, nullptr, false) : Json();
                                                            })};
}

Task<Reply> ChangeProxy(Json data) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  std::string error;
  auto params = request::DecodeChangeProxy(data, error);
  if (!params) co_return Reply{Json(error)};
  const std::string& group_name = params->group_name;
  const std::string& proxy_name = params->proxy_name;
  const auto proxies = constant::TunnelState()->ProxiesWithProviders();
  auto it = proxies.find(group_name);
  if (it == proxies.end()) co_return Reply{Json("Not found group")};
  auto adapter = it->second->Adapter();
  auto* group = dynamic_cast<adapter::outboundgroup::SelectAble*>(adapter.get());
  if (!group) co_return Reply{Json("Group is not selectable")};
  if (proxy_name.empty()) {
    group->ForceSet("");
    co_return Reply{Json("")};
  }
  const Error err = co_await group->Set(proxy_name);
  co_return Reply{ErrorText(err)};
}

Task<Reply> AsyncTestDelay(Json data) {
  co_await DelaySlots().Send(true);
  struct Release {
    ~Release() { DelaySlots().TryRecv(); }
  } release;
  std::string error;
  auto params = request::DecodeTestDelay(data, error);
  if (!params) {
    log::Warnln("[APP] asyncTestDelay: %s", error);
    co_return Reply{Json("")};
  }
  const std::string& name = params->proxy_name;
  std::string url = params->test_url;
  const std::int64_t timeout_ms = params->timeout;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(timeout_ms));
  Json delay;
  delay["url"] = "";
  delay["name"] = name;
  delay["value"] = -1;
  const auto proxies = constant::TunnelState()->ProxiesWithProviders();
  auto it = proxies.find(name);
  if (it != proxies.end()) {
    if (url.empty()) url = adapter::outboundgroup::DefaultDelayTestURL();
    delay["url"] = url;
    const constant::StatusRanges any_status;
    auto result = co_await it->second->URLTest(ctx, url, any_status);
    if (result && *result != 0) delay["value"] = static_cast<int>(*result);
  }
  cancel();
  co_return Reply{Json(delay.dump())};
}

Task<Reply> GetTraffic(Json data) {
  if (!data.is_boolean()) co_return WrongKind("a boolean");
  co_return Reply{TrafficText(constant::Statistics()->Current(data.get<bool>()))};
}

Task<Reply> GetTotalTraffic(Json data) {
  if (!data.is_boolean()) co_return WrongKind("a boolean");
  co_return Reply{TrafficText(constant::Statistics()->Total(data.get<bool>()))};
}

Task<Reply> ResetTraffic(Json) {
  constant::Statistics()->ResetStatistic();
  co_return Reply{Json(true)};
}

Task<Reply> GetConnections(Json) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  Json snapshot = constant::Statistics()->GetSnapshot();
  co_return Reply{Json(snapshot.dump())};
}

Task<Reply> CloseConnection(Json data) {
  auto id = TextOf(data);
  if (!id) co_return WrongKind("a text");
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  statistic::TrackerPtr tracker = constant::Statistics()->Get(*id);
  if (!tracker) co_return Reply{Json(false)};
  (void)tracker->Close();
  co_return Reply{Json(true)};
}

// Closes every live connection; the sweep stops at the first close that
// fails, and that failure is reported instead of a plain success.
Task<Reply> CloseConnections(Json) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  Error failure;
  constant::Statistics()->Range([&](const std::string&, const statistic::TrackerPtr& tracker) {
    failure = tracker->Close();
    return !failure;
  });
  if (failure) co_return Reply{ErrorText(failure)};
  co_return Reply{Json(true)};
}

Task<Reply> ResetConnections(Json) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  component::resolver::ResetConnection();
  co_return Reply{Json(true)};
}

Task<Reply> StartLog(Json) {
  std::lock_guard lk(log_mu);
  StopLogLocked();
  if (auto sub = log::Subscribe()) {
    log_sub = *sub;
    LogPump().Spawn(PumpLog(log_sub), "channel log");
  }
  co_return Reply{Json(true)};
}

Task<Reply> StopLog(Json) {
  std::lock_guard lk(log_mu);
  StopLogLocked();
  co_return Reply{Json(true)};
}

// Without a usable GeoIP database the answer is an error text: the lookup
// must not end the process.
Task<Reply> GetCountryCode(Json data) {
  auto text = TextOf(data);
  if (!text) co_return WrongKind("a text");
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  auto open = [] { return component::mmdb::IPInstance(); };
  auto reader = co_await RunBlocking(std::move(open));
  if (!reader) co_return Reply{Json(reader.error().Text())};
  auto addr = netip::Addr::Parse(*text);
  if (!addr) co_return Reply{Json("")};
  std::vector<std::string> codes;
  if (addr->Is4()) {
    auto b = addr->As4();
    codes = (*reader)->LookupCode(b);
  } else {
    auto b = addr->As16();
    codes = (*reader)->LookupCode(b);
  }
  co_return Reply{Json(codes.empty() ? std::string() : codes.front())};
}

Task<Reply> GetMemory(Json) {
  auto read = [] { return component::memory::GetMemoryInfo(::getpid()); };
  auto info = co_await RunBlocking(std::move(read));
  co_return Reply{Json(std::to_string(info ? info->rss : 0))};
}

// Removes a file or a folder tree, but only inside the home folder: the
// channel must not become a way to delete the user's other files.
Task<Reply> DeleteFile(Json data) {
  auto path = TextOf(data);
  if (!path) co_return WrongKind("a text");
  const std::string home = constant::Paths().HomeDir();
  auto remove = [home, p = *path]() -> std::string {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return "";
      return Errorf("lstat %s: %w", p, Error::FromErrno(errno)).Text();
    }
    if (!InsideFolder(home, p)) return Sprintf("path is not inside the home folder: %s", p);
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    return ec ? Sprintf("remove %s: %s", p, ec.message()) : std::string();
  };
  std::string result = co_await RunBlocking(std::move(remove));
  co_return Reply{Json(result)};
}

}  // namespace

bool InsideFolder(const std::string& home, const std::string& path) {
  if (home.empty() || path.empty()) return false;
  char real_home[PATH_MAX];
  if (!::realpath(home.c_str(), real_home)) return false;
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  const std::string leaf = p.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") return false;
  std::filesystem::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  char real_parent[PATH_MAX];
  if (!::realpath(parent.c_str(), real_parent)) return false;
  const std::string base = real_home;
  std::string dir = real_parent;
  // The parent must be the home folder or lie below it.
  if (dir != base && !(dir.size() > base.size() && dir.compare(0, base.size(), base) == 0 &&
                       (base == "/" || dir[base.size()] == '/'))) {
    return false;
  }
  return true;
}

void EndLogPump() {
  {
    std::lock_guard lk(log_mu);
    StopLogLocked();
  }
  // Without its subscription the pump ends on its own; the group stays open
  // for a channel served again in the same process.
  LogPump().WaitBlockingFor(kLogPumpDrain);
}

const std::vector<ActionRow>& AllActions() {
  static constexpr ActionRow kRows[] = {
      {"initTravine", InitTravine},
      {"getIsInit", GetIsInit},
      {"shutdown", Shutdown},
      {"forceGc", ForceGcAction},
      {"crash", Crash},
      {"validateConfig", ValidateConfig},
      {"getConfig", GetConfig},
      {"getProxies", GetProxies},
      {"changeProxy", ChangeProxy},
      {"asyncTestDelay", AsyncTestDelay},
      {"getTraffic", GetTraffic},
      {"getTotalTraffic", GetTotalTraffic},
      {"resetTraffic", ResetTraffic},
      {"getConnections", GetConnections},
      {"closeConnection", CloseConnection},
      {"closeConnections", CloseConnections},
      {"resetConnections", ResetConnections},
      {"startLog", StartLog},
      {"stopLog", StopLog},
      {"getCountryCode", GetCountryCode},
      {"getMemory", GetMemory},
      {"deleteFile", DeleteFile},
  };
  static const std::vector<ActionRow> all = [] {
    std::vector<ActionRow> rows(std::begin(kRows), std::end(kRows));
    for (std::span<const ActionRow> more : {SetupActions(), ProviderActions(), GeoActions()}) {
      rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
  }();
  return all;
}

Handler FindAction(std::string_view method) {
  static const std::map<std::string_view, Handler> table = [] {
    std::map<std::string_view, Handler> by_name;
    for (const ActionRow& row : AllActions()) by_name.emplace(row.method, row.handler);
    return by_name;
  }();
  auto it = table.find(method);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace harlix::hub::channel
