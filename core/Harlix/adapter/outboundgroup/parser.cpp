/*
 * Builds a proxy group from one config entry. ParseProxyGroup decodes the entry and checks the
 * status ranges, Resolve turns the named proxies and providers into a provider list, and the group
 * type then selects the constructor. Resolve also completes the option record, so it has to run
 * before any constructor reads it. A group with proxies of its own gets a provider under its own
 * name in provider_map, which groups parsed later can see.
 */
#include "Harlix/adapter/outboundgroup/parser.h"

#include <set>

#include "Harlix/adapter/outboundgroup/groups.h"
#include "Harlix/adapter/provider/provider.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ranges.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::outboundgroup {
namespace {

// One decoder, built on first use and shared by all calls; it reads the key names from the `group`
// tags of the option record.
const structure::Decoder& GroupDecoder() {
  static const structure::Decoder decoder = structure::NewDecoder({.TagKey = "group", .WeakTypes = true});
  return decoder;
}

// Keeps the order and any repeats of the names, and fails at the first unknown one.
Result<std::vector<constant::ProxyPtr>> GetProxies(const ProxyMap& mapping, const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  for (const auto& n : names) {
    auto it = mapping.find(n);
    if (it == mapping.end()) return Fail(Errorf("'%s' not found", n));
    out.push_back(it->second);
  }
  return out;
}

Result<Providers> GetProviders(const ProviderMap& mapping, const std::vector<std::string>& names) {
  Providers out;
  for (const auto& n : names) {
    auto it = mapping.find(n);
    if (it == mapping.end()) return Fail(Errorf("'%s' not found", n));
    // Providers of this kind are made below for a group's own proxies and stored under the group's
    // name, so this stops `use` from naming another group.
    if (it->second->VehicleType() == constant::provider::VehicleType::kCompatible) {
      return Fail(Errorf("proxy group %s can't contains in `use`", n));
    }
    out.push_back(it->second);
  }
  return out;
}

void AddTestUrlToProviders(const Providers& providers, const std::string& url, const constant::StatusRanges& expected,
                           const std::string& filter, std::uint32_t interval) {
  // Without a URL there is nothing to probe, so the providers keep their own checks.
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expected, filter, interval);
}

// The casts matter: isspace is undefined for negative char values, which bytes above 127 can be.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Steps that fail with the group's name in front.
Result<Providers> Resolve(GroupCommonOption& opt, const ProxyMap& proxy_map, ProviderMap& provider_map,
                          const std::vector<std::string>& all_proxies, const std::vector<std::string>& all_providers,
                          const constant::StatusRanges& expected) {
  if (opt.include_all) opt.include_all_proxies = opt.include_all_providers = true;
  // Replaces any providers listed in `use`, whereas the proxies below are added after those
  // listed.
  if (opt.include_all_providers) opt.use = all_providers;
  if (opt.include_all_proxies) {
    if (opt.filter.empty()) {
      opt.proxies.insert(opt.proxies.end(), all_proxies.begin(), all_proxies.end());
    } else {
      std::vector<provider::NamePattern> patterns;
      // The filter may hold several patterns divided by backticks; a name is taken when any of
      // them matches.
      for (const auto& part : provider::SplitBacktick(opt.filter, false)) {
        auto p = provider::NamePattern::Compile(part);
        if (!p.has_value()) return Fail(p.error());
        patterns.push_back(std::move(*p));
      }
      for (const auto& name : all_proxies) {
        for (const auto& re : patterns) {
          if (re.Match(name)) {
            opt.proxies.push_back(name);
            // Stops at the first match so that a name fitting two patterns is not added twice.
            break;
          }
        }
      }
    }
    if (opt.proxies.empty() && opt.use.empty()) opt.proxies = {"COMPATIBLE"};
  }
  // Still reached with include_all_providers alone when no providers exist.
  if (opt.proxies.empty() && opt.use.empty()) return Fail(Error::New("`use` or `proxies` missing"));

  Providers used;
  if (!opt.use.empty()) {
    auto ps = GetProviders(provider_map, opt.use);
    if (!ps.has_value()) return Fail(ps.error());
    used = std::move(*ps);
    if (!opt.url.empty()) {
      // Passes the interval as configured; the default of 300 is set further down, for the group's
      // own health check.
      AddTestUrlToProviders(used, opt.url, expected, opt.filter, static_cast<std::uint32_t>(opt.interval));
    } else {
      // With no URL of its own the group borrows the first one its providers have, so that it
      // looks up results those providers already record.
      for (const auto& p : used) {
        if (!p->HealthCheckURL().empty()) {
          opt.url = p->HealthCheckURL();
          break;
        }
      }
      if (opt.url.empty()) opt.url = DefaultDelayTestURL();
    }
  }
  Providers out;
  if (!opt.proxies.empty()) {
    auto members = GetProxies(proxy_map, opt.proxies);
    if (!members.has_value()) return Fail(members.error());
    // The group's own provider is stored under the group's name, so that name must still be free.
    if (provider_map.contains(opt.name)) return Fail(Error::New("duplicate provider name"));
    if (opt.url.empty()) opt.url = DefaultDelayTestURL();
    // A select group is set by hand and a relay uses all its members, so these two keep interval
    // 0; the others depend on regular results.
    if (opt.type != "select" && opt.type != "relay" && opt.interval == 0) opt.interval = 300;
    auto hc = provider::NewHealthCheck(*members, opt.url, static_cast<std::uint32_t>(opt.test_timeout),
                                       static_cast<std::uint32_t>(opt.interval), opt.lazy, expected);
    auto own = provider::NewCompatibleProvider(opt.name, *members, hc);
    if (!own.has_value()) return Fail(own.error());
    // The group's own proxies go before those of the used providers, which matters to groups that
    // favour the first member.
    out.push_back(*own);
    // Stored only once everything above has succeeded, so a failure in this function leaves the
    // map unchanged.
    provider_map[opt.name] = *own;
  }
  out.insert(out.end(), used.begin(), used.end());
  return out;
}

}  // namespace

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const structure::Map& config, const ProxyMap& proxy_map,
                                                  ProviderMap& provider_map,
                                                  const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers) {
  GroupCommonOption opt;
  opt.lazy = true;
  // A decoding error and a missing type or name give the same message, without the group's name as
  // it may be unknown.
  if (Error err = GroupDecoder().Decode(config, opt); err || opt.type.empty() || opt.name.empty()) {
    return Fail(Error::New("format error"));
  }
  // This setting and the next are reported but do not stop the parsing.
  if (opt.routing_mark != 0) {
    log::Errorln(
        "The group [%s] with routing-mark configuration was removed, please set it directly on the proxy instead",
        opt.name);
  }
  if (!opt.interface_name.empty()) {
    log::Errorln(
        "The group [%s] with interface-name configuration was removed, please set it directly on the proxy instead",
        opt.name);
  }
  // The parsed ranges go to the health checks, while the text is kept for display.
  auto expected = common::utils::NewUnsignedRanges<std::uint16_t>(opt.expected_status);
  if (!expected.has_value()) return Fail(Errorf("%s: %w", opt.name, expected.error()));
  opt.expected_status = Trim(opt.expected_status);
  // Set after the ranges are parsed, so "*" appears in the JSON but is not itself parsed.
  if (opt.expected_status.empty()) opt.expected_status.push_back('*');
  // Refusals before the expected-status check keep their order: members first.
  auto providers = Resolve(opt, proxy_map, provider_map, all_proxies, all_providers, *expected);
  if (!providers.has_value()) return Fail(Errorf("%s: %w", opt.name, providers.error()));

  // Turns a result holding a concrete group into one holding the adapter base pointer and passes
  // an error on unchanged.
  auto wrap = [](auto r) -> Result<constant::ProxyAdapterPtr> {
    if (!r.has_value()) return Fail(r.error());
    return constant::ProxyAdapterPtr(std::move(*r));
  };
  if (opt.type == "url-test") {
    std::uint16_t tolerance = 0;
    // Tolerance is not part of the common options, so it is read from the raw config; a missing or
    // non-integer value leaves it at 0.
    if (const structure::Value* t = config.Find("tolerance")) {
      if (t->IsInt()) tolerance = static_cast<std::uint16_t>(t->AsInt());
      if (t->IsUint()) tolerance = static_cast<std::uint16_t>(t->AsUint());
    }
    return wrap(NewURLTest(opt, *providers, tolerance));
  }
  if (opt.type == "select") return wrap(NewSelector(opt, *providers));
  if (opt.type == "fallback") return wrap(NewFallback(opt, *providers));
  if (opt.type == "relay") return wrap(NewRelay(opt, *providers));
  if (opt.type == "load-balance") {
    std::string strategy = "consistent-hashing";
    // A strategy that is not a string is ignored and the default stays; an unknown text is refused
    // by NewLoadBalance.
    if (const structure::Value* s = config.Find("strategy"); s && s->IsString()) strategy = s->AsString();
    return wrap(NewLoadBalance(opt, *providers, strategy));
  }
  // Comes after Resolve, so a wrong member is reported before a wrong type.
  return Fail(Errorf("%s: %s", "unsupported type", opt.type));
}

}  // namespace harlix::adapter::outboundgroup
