// The provider actions of the command channel: the file and HTTP proxy and
// rule providers of the running configuration, listed, refreshed and fed
// content that the app fetched itself. They work on a view cache that the
// list action refills.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/provider/set_provider.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/resource/fetcher.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/hub/channel/internal.h"
#include "Harlix/rules/provider/provider.h"
#include "Harlix/tunnel/state.h"

namespace harlix::hub::channel {
namespace {

using constant::provider::ProxyProviderPtr;
using constant::provider::RuleProviderPtr;
using Cached = std::variant<ProxyProviderPtr, RuleProviderPtr>;

// Written by the list action under the channel lock; the update action
// reads it without that lock, hence its own.
std::mutex cache_mu;
// Keyed by name, with proxy and rule providers in one map. Empty until the list action has run
// once, so the other actions find no provider before that.
std::map<std::string, Cached> g_cache;

// Returns a copy of the entry, whose shared pointer keeps the provider alive after the lock is
// released, even if the list action replaces the map meanwhile. The lock is thus never held across
// a co_await.
std::optional<Cached> Lookup(const std::string& name) {
  std::lock_guard lk(cache_mu);
  auto it = g_cache.find(name);
  if (it == g_cache.end()) return std::nullopt;
  return it->second;
}

std::string VehicleText(constant::provider::VehicleType type) {
  switch (type.value) {
    case constant::provider::VehicleType::kFile:
      return "File";
    case constant::provider::VehicleType::kHTTP:
      return "HTTP";
    case constant::provider::VehicleType::kCompatible:
      return "Compatible";
    case constant::provider::VehicleType::kInline:
      return "Inline";
    default:
      return "Unknown";
  }
}

// A time point still at its zero value gets a fixed year-one text; formatted like the others it
// would read as a real date in 1970.
std::string TimeText(std::chrono::system_clock::time_point t) {
  return t == std::chrono::system_clock::time_point{} ? "0001-01-01T00:00:00Z" : adapter::adapter::FormatTime(t);
}

// The fetcher behind a provider that has a view (file and HTTP providers).
std::shared_ptr<component::resource::Fetcher> FetcherOf(const Cached& cached) {
  // A null result means the provider has no view: either it is not of the class that carries a
  // fetcher, or that class returned none.
  if (auto* proxy = std::get_if<ProxyProviderPtr>(&cached)) {
    auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(*proxy);
    return set ? set->Fetcher() : nullptr;
  }
  auto rule = std::dynamic_pointer_cast<rules::provider::RuleProviderBase>(std::get<RuleProviderPtr>(cached));
  return rule ? rule->ContentFetcher() : nullptr;
}

// Describes one provider as the app sees it, or gives nothing when there is no fetcher to take the
// name, path and update time from.
std::optional<Json> View(const Cached& cached) {
  auto fetcher = FetcherOf(cached);
  if (!fetcher) return std::nullopt;
  Json v;
  v["name"] = fetcher->Name();
  const bool proxy = std::holds_alternative<ProxyProviderPtr>(cached);
  v["type"] = proxy ? "Proxy" : "Rule";
  v["vehicle-type"] = VehicleText(fetcher->Vehicle()->Type());
  v["count"] = proxy ? std::get<ProxyProviderPtr>(cached)->Count() : std::get<RuleProviderPtr>(cached)->Count();
  v["path"] = fetcher->Vehicle()->Path();
  v["update-at"] = TimeText(fetcher->UpdatedAt());
  // Stays null for rule providers and for proxy providers without subscription data, so the key is
  // present in each view.
  v["subscription-info"] = nullptr;
  if (proxy) {
    // The cast needs no null check: FetcherOf made the same cast on this provider, and a failed
    // one would have returned above.
    auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(std::get<ProxyProviderPtr>(cached));
    if (auto sub = set->Subscription()) {
      v["subscription-info"] = {
          {"Upload", sub->upload}, {"Download", sub->download}, {"Total", sub->total}, {"Expire", sub->expire}};
    }
  }
  return v;
}

// Lists the running configuration's providers and refills the cache from the same pass. The new
// map is built aside and replaces the old one whole, so names gone from the configuration also
// leave the cache.
Task<Reply> GetExternalProviders(Json) {
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  std::map<std::string, Cached> fresh;
  for (const auto& [name, p] : constant::TunnelState()->Providers()) {
    if (p->VehicleType() != constant::provider::VehicleType::kCompatible) fresh[name] = p;
  }
  // Runs second, so a name used by both kinds ends up as the rule provider.
  for (const auto& [name, p] : constant::TunnelState()->RuleProvidersMap()) {
    if (p->VehicleType() != constant::provider::VehicleType::kCompatible) fresh[name] = p;
  }
  Json list = Json::array();
  // The map's order sorts the list by name. A provider without a view is left out of the list but
  // stays in the cache, where the update action can still find it.
  for (const auto& [name, cached] : fresh) {
    if (auto v = View(cached)) list.push_back(std::move(*v));
  }
  {
    // Held only for the replacement, which must come after the loop above because it empties the
    // map that loop reads.
    std::lock_guard lk(cache_mu);
    g_cache = std::move(fresh);
  }
  // The data is the list's JSON text inside a string, not an array, so the receiver parses it a
  // second time.
  co_return Reply{Json(list.dump())};
}

// Answers from the cache rather than the running configuration: a provider added since the last
// listing is not found. An unknown name, or one without a view, gives an empty text.
Task<Reply> GetExternalProvider(Json data) {
  auto name = TextOf(data);
  if (!name) co_return WrongKind("a text");
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  auto cached = Lookup(*name);
  std::optional<Json> v = cached ? View(*cached) : std::nullopt;
  co_return Reply{Json(v ? v->dump() : std::string())};
}

// Takes only the short cache lock, so a slow update does not hold up the actions that wait for the
// channel lock. The copy from Lookup keeps the provider alive until the update ends. Success
// answers with the error's text as it stands when no error is set.
Task<Reply> UpdateExternalProvider(Json data) {
  auto name = TextOf(data);
  if (!name) co_return WrongKind("a text");
  auto cached = Lookup(*name);
  if (!cached) co_return Reply{Json("external provider is not exist")};
  Error err;
  if (auto* proxy = std::get_if<ProxyProviderPtr>(&*cached)) {
    err = co_await (*proxy)->Update();
  } else {
    err = co_await std::get<RuleProviderPtr>(*cached)->Update();
  }
  co_return Reply{Json(err.Text())};
}

// Feeds a provider content that came with the request. A missing key reads as an empty text, while
// a value that is not a string throws and is answered with the exception's text.
Task<Reply> SideLoadExternalProvider(Json data) {
  std::string error;
  auto doc = DocumentOf(data, error);
  if (!doc) co_return Reply{Json(error)};
  if (!doc->is_object()) co_return Reply{Json("side-load request is not a JSON object")};
  std::string name, content;
  try {
    name = doc->value("providerName", std::string());
    content = doc->value("data", std::string());
  } catch (const Json::exception& e) {
    co_return Reply{Json(std::string(e.what()))};
  }
  // Taken only once the request has been read, then held until the coroutine ends, the blocking
  // load included.
  AsyncMutex::Guard guard = co_await ChannelLock().Lock();
  auto cached = Lookup(name);
  if (!cached) co_return Reply{Json("external provider is not exist")};
  auto fetcher = FetcherOf(*cached);
  if (!fetcher) co_return Reply{Json("not external provider")};
  // Parsing the content and writing the provider's file is blocking work.
  auto load = [fetcher, content = std::move(content)] {
    auto outcome =
        fetcher->SideUpdate(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return outcome ? std::string() : outcome.error().Text();
  };
  std::string result = co_await RunBlocking(std::move(load));
  co_return Reply{Json(result)};
}

}  // namespace

// The rows are static, so the returned span stays valid after the call.
std::span<const ActionRow> ProviderActions() {
  static constexpr ActionRow kRows[] = {
      {"getExternalProviders", GetExternalProviders},
      {"getExternalProvider", GetExternalProvider},
      {"updateExternalProvider", UpdateExternalProvider},
      {"sideLoadExternalProvider", SideLoadExternalProvider},
  };
  return kRows;
}

}  // namespace harlix::hub::channel
