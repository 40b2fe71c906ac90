// Proxies, groups, providers and rules: lookups by name, listings, hand
// selection and delay tests.
#include <charconv>
#include <limits>

#include "Harlix/adapter/outboundgroup/groupbase.h"
#include "Harlix/adapter/outboundgroup/groups.h"
#include "Harlix/adapter/provider/provider.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/utils/json_object.h"
#include "Harlix/common/utils/ranges.h"
#include "Harlix/component/profile/cachefile/cachefile.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/hub/route/answer.h"
#include "Harlix/hub/route/handlers.h"
#include "Harlix/rules/provider/provider.h"
#include "Harlix/tunnel/state.h"

namespace harlix::hub::route {
namespace {

// A proxy's JSON form; null when it cannot be written.
Json ProxyJSON(const constant::ProxyPtr& p) {
  auto text = p->MarshalJSON();
  if (!text) return Json();
  // Parsing runs without exceptions: a bad text gives a discarded value, turned into null here so
  // that it cannot get into an answer.
  Json v = Json::parse(*text, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

// The path parameter with percent-escapes decoded; the raw text when they
// do not decode.
std::string getEscapeParam(const Request& r, const std::string& name) {
  auto it = r.params.find(name);
  if (it == r.params.end()) return "";
  // The router splits the path at "/" before anything is decoded, so a name sent as "a%2Fb"
  // arrives as one segment and becomes "a/b" only here.
  return PathUnescape(it->second).value_or(it->second);
}

// A decimal number in the range of T; nothing for any other text.
template <class T>
std::optional<T> ParseInt(const std::string& text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end check refuses "500ms". A
  // value too large for T is an error as well, such as "40000" for a 16-bit T, and so is the empty
  // text of an absent query parameter.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Gives the selectable group behind a proxy, or null when its adapter is not one. The result
// points into the adapter, so the caller must keep `hold` for as long as it uses the pointer, also
// across a co_await.
adapter::outboundgroup::SelectAble* Selectable(const constant::ProxyPtr& p, constant::ProxyAdapterPtr& hold) {
  hold = p->Adapter();
  return dynamic_cast<adapter::outboundgroup::SelectAble*>(hold.get());
}

bool IsSelector(const constant::ProxyAdapterPtr& a) {
  return dynamic_cast<adapter::outboundgroup::Selector*>(a.get()) != nullptr;
}

// Clears the fixed member of a url-test or fallback group and its stored
// choice; false for any other proxy.
bool Unfix(const constant::ProxyPtr& p) {
  constant::ProxyAdapterPtr hold;
  auto* group = Selectable(p, hold);
  // A Selector is selectable too and has to be ruled out by its own type; its member and its
  // stored choice stay as they are.
  if (!group || IsSelector(hold)) return false;
  group->ForceSet("");
  component::profile::cachefile::Cache().SetSelected(p->Name(), "");
  return true;
}

}  // namespace

// Gives no answer of its own, even for a missing name; the find step that must follow turns an
// unknown name into a 404.
std::optional<Response> parseProxyName(Request& r) {
  r.proxy_name = getEscapeParam(r, "name");
  return std::nullopt;
}

// The handlers use r.proxy without a null check, so a route that needs it must list this step, or
// the provider one, before its handler.
std::optional<Response> findProxyByName(Request& r) {
  const auto proxies = constant::TunnelState()->ProxiesWithProviders();
  auto it = proxies.find(r.proxy_name);
  if (it == proxies.end()) return ErrorAnswer(404, kErrNotFound);
  r.proxy = it->second;
  return std::nullopt;
}

Task<Response> getProxies(Request&) {
  Json all = common::utils::ObjectOfDistinctKeys<Json>(constant::TunnelState()->ProxiesWithProviders(), ProxyJSON);
  Json out = Json::object();
  out["proxies"] = std::move(all);
  co_return JSONAnswer(out);
}

Task<Response> getProxy(Request& r) { co_return JSONAnswer(ProxyJSON(r.proxy)); }

Task<Response> getProxyDelay(Request& r) {
  const std::string url = r.QueryOr("url");
  // The 16-bit type limits the timeout to 32767 milliseconds; "40000" or a missing timeout ends in
  // the 400 below.
  auto timeout = ParseInt<std::int16_t>(r.QueryOr("timeout"));
  auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(r.QueryOr("expected"));
  if (!timeout || !expected) co_return ErrorAnswer(400, kErrBadRequest);
  // Not tied to the request: the test runs to its deadline.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(*timeout));
  auto delay = co_await r.proxy->URLTest(ctx, url, *expected);
  // This has to be read before cancel(), which ends the context too: read afterwards, a finished
  // test would look like a timeout.
  const bool timed_out = ctx->Done();
  cancel();
  if (timed_out) co_return ErrorAnswer(504, kErrTimeout);
  // A delay of 0 counts as a failed test, not as a very fast one.
  if (!delay || *delay == 0) co_return ErrorAnswer(503, "An error occurred in the delay test");
  Json out = Json::object();
  out["delay"] = *delay;
  co_return JSONAnswer(out);
}

Task<Response> updateProxy(Request& r) {
  auto body = DecodeBody(r);
  if (!body || !body->is_object()) co_return ErrorAnswer(400, kErrBadRequest);
  std::string name;
  // A missing or null name stays "" and is handed to the group like any other; only a value of
  // another type is refused here.
  if (auto it = body->find("name"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) co_return ErrorAnswer(400, kErrBadRequest);
    name = it->get<std::string>();
  }
  // `hold` lives in the coroutine frame and so keeps the group alive while Set is awaited.
  constant::ProxyAdapterPtr hold;
  auto* group = Selectable(r.proxy, hold);
  if (!group) co_return ErrorAnswer(400, "Must be a Selector");
  if (Error err = co_await group->Set(name))
    co_return ErrorAnswer(400, Sprintf("Selector update error: %s", err.Text()));
  // The choice is stored only after the group has taken it, so a refused name never gets into the
  // cache file.
  component::profile::cachefile::Cache().SetSelected(r.proxy->Name(), name);
  co_return NoContent();
}

Task<Response> unfixedProxy(Request& r) {
  // A Selector and a proxy that is no group both end here with 400, as Unfix changes neither.
  if (!Unfix(r.proxy)) co_return ErrorAnswer(400, kErrBadRequest);
  co_return NoContent();
}

Task<Response> getGroups(Request&) {
  Json list = Json::array();
  for (const auto& [name, proxy] : *constant::TunnelState()->Proxies()) {
    // Groups are recognised by the type of their adapter, and the answer is an array, where
    // getProxies gives an object keyed by name.
    if (dynamic_cast<constant::Group*>(proxy->Adapter().get())) list.push_back(ProxyJSON(proxy));
  }
  Json out = Json::object();
  out["proxies"] = std::move(list);
  co_return JSONAnswer(out);
}

Task<Response> getGroup(Request& r) {
  // The lookup step accepts every proxy, so a name that exists but is no group must get its 404
  // here.
  if (!dynamic_cast<constant::Group*>(r.proxy->Adapter().get())) co_return ErrorAnswer(404, kErrNotFound);
  co_return JSONAnswer(ProxyJSON(r.proxy));
}

Task<Response> getGroupDelay(Request& r) {
  // Keeps the adapter alive across the awaited test, since `group` is only a raw pointer into it.
  constant::ProxyAdapterPtr adapter = r.proxy->Adapter();
  auto* group = dynamic_cast<constant::Group*>(adapter.get());
  if (!group) co_return ErrorAnswer(404, kErrNotFound);
  // The result is not needed: for a Selector it is false, its choice stays, and the test goes on
  // all the same.
  Unfix(r.proxy);
  const std::string url = r.QueryOr("url");
  // Wider than in getProxyDelay: "40000" is taken here.
  auto timeout = ParseInt<std::int32_t>(r.QueryOr("timeout"));
  auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(r.QueryOr("expected"));
  if (!timeout || !expected) co_return ErrorAnswer(400, kErrBadRequest);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(*timeout));
  auto delays = co_await group->URLTest(ctx, url, *expected);
  cancel();
  // Every failure of the group test is reported as 504 with its own text; a timeout is not told
  // apart.
  if (!delays) co_return ErrorAnswer(504, delays.error().Text());
  co_return JSONAnswer(common::utils::ObjectOfDistinctKeys<Json>(*delays, [](auto d) { return Json(d); }));
}

std::optional<Response> parseProviderName(Request& r) {
  r.provider_name = getEscapeParam(r, "providerName");
  return std::nullopt;
}

std::optional<Response> findProviderByName(Request& r) {
  const auto providers = constant::TunnelState()->Providers();
  auto it = providers.find(r.provider_name);
  if (it == providers.end()) return ErrorAnswer(404, kErrNotFound);
  r.provider = it->second;
  return std::nullopt;
}

// Needs r.provider and r.proxy_name, so both the provider steps and parseProxyName must have run.
// It searches this provider's members only, and the first one with the name wins.
std::optional<Response> findProviderProxyByName(Request& r) {
  for (const auto& p : r.provider->Proxies()) {
    if (p->Name() == r.proxy_name) {
      r.proxy = p;
      return std::nullopt;
    }
  }
  return ErrorAnswer(404, kErrNotFound);
}

// Fills the same field as parseProviderName but reads the parameter "name", as the rule provider
// route calls it.
std::optional<Response> parseRuleProviderName(Request& r) {
  r.provider_name = getEscapeParam(r, "name");
  return std::nullopt;
}

std::optional<Response> findRuleProviderByName(Request& r) {
  const auto providers = constant::TunnelState()->RuleProvidersMap();
  auto it = providers.find(r.provider_name);
  if (it == providers.end()) return ErrorAnswer(404, kErrNotFound);
  r.rule_provider = it->second;
  return std::nullopt;
}

namespace {

// The JSON form belongs to the base class, not to the provider interface, hence the cast; a
// provider of another kind gives null.
Json ProviderJSON(const constant::provider::ProxyProviderPtr& p) {
  auto base = std::dynamic_pointer_cast<adapter::provider::BaseProvider>(p);
  if (!base) return Json();
  auto text = base->MarshalJSON();
  if (!text) return Json();
  Json v = Json::parse(*text, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

Json RuleProviderJSON(const constant::provider::RuleProviderPtr& p) {
  auto base = std::dynamic_pointer_cast<rules::provider::RuleProviderBase>(p);
  if (!base) return Json();
  Json v = Json::parse(base->MarshalJSON(), nullptr, false);
  return v.is_discarded() ? Json() : v;
}

}  // namespace

Task<Response> getProviders(Request&) {
  Json all = Json::object();
  // A provider without a JSON form keeps its name in the listing, with null as its value.
  for (const auto& [name, p] : constant::TunnelState()->Providers()) all[name] = ProviderJSON(p);
  Json out = Json::object();
  out["providers"] = std::move(all);
  co_return JSONAnswer(out);
}

Task<Response> getProvider(Request& r) { co_return JSONAnswer(ProviderJSON(r.provider)); }

Task<Response> updateProvider(Request& r) {
  // The answer waits for the update to end, so 204 means that it succeeded.
  if (Error err = co_await r.provider->Update()) co_return ErrorAnswer(503, err.Text());
  co_return NoContent();
}

Task<Response> healthCheckProvider(Request& r) {
  // Waits for the whole check but reports no outcome; the client has to read the results from the
  // provider itself.
  co_await r.provider->HealthCheck();
  co_return NoContent();
}

Task<Response> getRuleProviders(Request&) {
  Json all = Json::object();
  for (const auto& [name, p] : constant::TunnelState()->RuleProvidersMap()) all[name] = RuleProviderJSON(p);
  Json out = Json::object();
  out["providers"] = std::move(all);
  co_return JSONAnswer(out);
}

Task<Response> updateRuleProvider(Request& r) {
  if (Error err = co_await r.rule_provider->Update()) co_return ErrorAnswer(503, err.Text());
  co_return NoContent();
}

Task<Response> getRules(Request&) {
  Json list = Json::array();
  for (const auto& rule : constant::TunnelState()->Rules()) {
    const constant::RuleType type = rule->RuleType();
    Json item = Json::object();
    item["type"] = type.String();
    item["payload"] = rule->Payload();
    item["proxy"] = rule->Adapter();
    const bool geo = type == constant::RuleType::kGeoSite || type == constant::RuleType::kGeoIP;
    auto* counted = dynamic_cast<constant::RuleGroup*>(rule.get());
    // Only a GeoSite or GeoIP rule that is also a RuleGroup has a count; for the rest -1 says "no
    // size", which a plain 0 would not.
    item["size"] = geo && counted ? counted->GetRecodeSize() : -1;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["rules"] = std::move(list);
  co_return JSONAnswer(out);
}

}  // namespace harlix::hub::route
