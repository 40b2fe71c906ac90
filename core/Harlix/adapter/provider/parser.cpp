/*
 * Builds a proxy provider from its configuration mapping. ParseProxyProvider decodes the mapping
 * into one option record, prepares what the kinds share (health check, overrides and proxies
 * parser), and then lets the type choose a file, http or inline provider. A failed step returns
 * its error at once, so nothing after it is built. ReadOverride and SafePath do the work that goes
 * beyond plain decoding.
 */
#include "Harlix/adapter/provider/parser.h"

#include "Harlix/adapter/outbound/header_check.h"
#include "Harlix/adapter/provider/set_provider.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ranges.h"
#include "Harlix/component/resource/vehicle.h"
#include "Harlix/constant/path.h"

namespace harlix::adapter::provider {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(20);

// Built on first use and then shared; C++ guarantees that a local static is initialised once even
// with several threads.
const structure::Decoder& ProviderDecoder() {
  static const structure::Decoder decoder = structure::NewDecoder({.TagKey = "provider", .WeakTypes = true});
  return decoder;
}

// The override keys written into entries, in the order they are applied.
constexpr const char* kOverrideKeys[] = {"tfo",
                                         "mptcp",
                                         "udp",
                                         "udp-over-tcp",
                                         "up",
                                         "down",
                                         "dialer-proxy",
                                         "skip-cert-verify",
                                         "interface-name",
                                         "routing-mark",
                                         "ip-version"};

// Copies the listed keys as they are, in table order, and leaves other keys out of extra: udp true
// with an unlisted key foo yields only udp. A prefix or suffix that is not a text is ignored, not
// refused.
Result<OverrideOption> ReadOverride(const structure::Map& m) {
  OverrideOption o;
  for (const char* key : kOverrideKeys) {
    if (const structure::Value* v = m.Find(key)) o.extra.Set(key, *v);
  }
  if (const structure::Value* v = m.Find("additional-prefix"); v && v->IsString()) o.additional_prefix = v->AsString();
  if (const structure::Value* v = m.Find("additional-suffix"); v && v->IsString()) o.additional_suffix = v->AsString();
  if (const structure::Value* v = m.Find("proxy-name"); v && v->IsList()) {
    for (const auto& item : v->AsList()) {
      // Items that are no mapping are skipped. A mapping without a text pattern or target is still
      // added, with that field at its default.
      if (!item.IsMap()) continue;
      ProxyNameReplace r;
      if (const auto* p = item.AsMap().Find("pattern"); p && p->IsString()) r.pattern = p->AsString();
      if (const auto* t = item.AsMap().Find("target"); t && t->IsString()) r.target = t->AsString();
      o.proxy_name.push_back(std::move(r));
    }
  }
  return o;
}

Result<std::string> SafePath(const std::string& raw) {
  auto& paths = constant::Paths();
  // The check runs on the resolved path and that same string is returned, so the caller opens the
  // path that was checked and not the raw text.
  std::string path = paths.Resolve(raw);
  if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
  return path;
}

}  // namespace

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const structure::Map& mapping) {
  ProxyProviderOption opt;
  // Set before decoding, so an entry that does not mention it stays lazy.
  opt.health_check.lazy = true;
  if (Error err = ProviderDecoder().Decode(mapping, opt)) return Fail(err);
  auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(opt.health_check.expected_status);
  if (!expected.has_value()) return Fail(expected.error());
  std::uint32_t hc_interval = 0;
  // An enabled check without an interval gets 300 s, and 120 stays 120. A disabled one gets 0,
  // which means no ticker of its own.
  if (opt.health_check.enable) hc_interval = opt.health_check.interval == 0 ? 300 : opt.health_check.interval;
  // Starts with no proxies, so a check does nothing until SetProxies supplies a list.
  auto hc = NewHealthCheck({}, opt.health_check.url, static_cast<std::uint32_t>(opt.health_check.timeout), hc_interval,
                           opt.health_check.lazy, *expected);
  auto ov = ReadOverride(opt.override_map);
  if (!ov.has_value()) return Fail(ov.error());
  auto parser = NewProxiesParser(opt.filter, opt.exclude_filter, opt.exclude_type, opt.dialer_proxy, std::move(*ov));
  if (!parser.has_value()) return Fail(parser.error());
  // Points into opt, so it is valid only until this function returns. It is null when the payload
  // is absent or not a list.
  const structure::List* payload = opt.payload && opt.payload->IsList() ? &opt.payload->AsList() : nullptr;
  const Duration interval = std::chrono::seconds(opt.interval);

  if (opt.type == "file") {
    auto path = SafePath(opt.path);
    if (!path.has_value()) return Fail(path.error());
    auto vehicle = std::make_shared<component::resource::FileVehicle>(*path);
    auto p = NewProxySetProvider(name, interval, payload, std::move(*parser), vehicle, hc);
    if (!p.has_value()) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(*p);
  }
  if (opt.type == "http") {
    // Headers are checked before a vehicle is made, and the error is wrapped with the provider's
    // name.
    if (Error e = outbound::CheckHeaders(opt.header)) return Fail(Errorf("provider %s: %w", name, e));
    std::string path;
    if (!opt.path.empty()) {
      auto safe = SafePath(opt.path);
      if (!safe.has_value()) return Fail(safe.error());
      path = *safe;
    } else {
      // Without a configured path the location comes from the URL alone; the provider's name plays
      // no part.
      path = constant::Paths().GetPathByHash("proxies", opt.url);
    }
    auto vehicle = std::make_shared<component::resource::HTTPVehicle>(opt.url, path, opt.proxy, opt.header,
                                                                      kDownloadTimeout, opt.size_limit);
    auto p = NewProxySetProvider(name, interval, payload, std::move(*parser), vehicle, hc);
    if (!p.has_value()) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(*p);
  }
  if (opt.type == "inline") {
    static const structure::List kEmpty;
    // An inline provider takes neither a vehicle nor the interval, and a missing payload becomes
    // an empty list.
    auto p = NewInlineProvider(name, payload ? *payload : kEmpty, std::move(*parser), hc);
    if (!p.has_value()) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(*p);
  }
  // Reached only after the shared parts were built, so a bad filter is reported before an unknown
  // type.
  return Fail(Errorf("%w: %s", Error::New("unsupport vehicle type"), opt.type));
}

}  // namespace harlix::adapter::provider
