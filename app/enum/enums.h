// The app's closed sets of words: engine settings, display choices, pages,
// hot-key actions, rule types and internal tags, with their stored words.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/enum/enum_words.h"

namespace norvane {

// Engine settings (written into the engine overrides and the engine configuration).
NORVANE_ENUM(Mode, rule, global, direct)
NORVANE_ENUM(LogLevel, debug, info, warning, error, silent)
NORVANE_ENUM(FindProcessMode, always, off)
// The user-space member carries the engine's own keyword for its user-space stack.
NORVANE_ENUM(TunStack, gvisor, system, mixed)
NORVANE_ENUM(DnsMode, normal, fakeIp, redirHost, hosts)
NORVANE_ENUM(GeodataLoader, standard, memconservative)
NORVANE_ENUM(ExternalControllerStatus, close, open)

constexpr std::string_view storedWord(DnsMode value) {
  switch (value) {
    case DnsMode::normal:
      return "normal";
    case DnsMode::fakeIp:
      return "fake-ip";
    case DnsMode::redirHost:
      return "redir-host";
    case DnsMode::hosts:
      return "hosts";
  }
  return {};
}

// The stored word of the external controller is its listen address itself.
constexpr std::string_view storedWord(ExternalControllerStatus value) {
  return value == ExternalControllerStatus::open ? "127.0.0.1:9090" : "";
}

// App settings.
NORVANE_ENUM(ProxiesType, tab, list)
NORVANE_ENUM(ProxiesSortType, none, delay, name)
NORVANE_ENUM(ProxiesLayout, loose, standard, tight)
NORVANE_ENUM(ProxiesIconStyle, none, standard, icon)
NORVANE_ENUM(ProxyCardType, expand, shrink, min)
NORVANE_ENUM(AccessControlMode, acceptSelected, rejectSelected)
NORVANE_ENUM(AccessSortType, none, name, time)
NORVANE_ENUM(RouteMode, bypassPrivate, config)
NORVANE_ENUM(RecoveryStrategy, compatible, override)
NORVANE_ENUM(DashboardWidget, networkSpeed, outboundModeV2, outboundMode, trafficUsage, networkDetection, tunButton,
             vpnButton, systemProxyButton, intranetIp, memoryInfo)
NORVANE_ENUM(KeyboardModifier, alt, capsLock, control, fn, meta, shift)
NORVANE_ENUM(HotAction, start, view, mode, proxy, tun)
NORVANE_ENUM(ThemeMode, system, light, dark)
NORVANE_ENUM(DynamicSchemeVariant, tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow,
             fruitSalad)

// Profiles and rules.
NORVANE_ENUM(ProfileType, file, url)
NORVANE_ENUM(OverwriteType, standard, script)
NORVANE_ENUM(OverrideRuleType, override, added)
NORVANE_ENUM(RuleTarget, DIRECT, REJECT, MATCH)
NORVANE_ENUM(GroupType, Selector, URLTest, Fallback, LoadBalance, Relay)
NORVANE_ENUM(RuleAction, DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, GEOSITE, IP_CIDR, IP_CIDR6, IP_SUFFIX,
             IP_ASN, GEOIP, SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX, DST_PORT, SRC_PORT, IN_PORT, IN_TYPE,
             IN_USER, IN_NAME, PROCESS_PATH, PROCESS_PATH_REGEX, PROCESS_NAME, PROCESS_NAME_REGEX, UID, NETWORK, DSCP,
             RULE_SET, AND, OR, NOT, SUB_RULE, MATCH)

// App runtime and screens.
NORVANE_ENUM(ResultType, success, error)
NORVANE_ENUM(TrafficUnit, B, KB, MB, GB, TB)
NORVANE_ENUM(ViewMode, mobile, laptop, desktop)
NORVANE_ENUM(NavigationItemMode, mobile, desktop, more)
NORVANE_ENUM(PageLabel, dashboard, shop, proxies, profiles, requests, connections, resources, logs, account)
NORVANE_ENUM(QueryTag, proxies)
NORVANE_ENUM(Language, yaml, javaScript, json)
NORVANE_ENUM(AuthorizeCode, none, success, error)
NORVANE_ENUM(FunctionTag, addCheckIpNum, applyProfile, autoLaunch, changeProxy, checkIp, connectivityChanged,
             loadedProvider, logs, renderPause, requests, savePreferences, setupTravineConfig, updateTravineConfig,
             updateDelay, updateGroups, updateStatus)
NORVANE_ENUM(CoreStatus, connecting, connected, disconnected)
NORVANE_ENUM(Brightness, light, dark)

// The command-channel code of a result: 0 for success, -1 for error.
constexpr int resultCode(ResultType value) { return value == ResultType::success ? 0 : -1; }

// GroupType: the types whose current member the core chooses by itself.
constexpr bool isComputedSelected(GroupType value) {
  return value == GroupType::URLTest || value == GroupType::Fallback;
}

// The names of all group types, in order; an entry of the core's proxy list
// whose type is one of them is a group.
std::span<const std::string_view> groupTypeValueList();

// The rule keyword of a rule type: its name with every '_' written as '-'.
std::string_view ruleKeyword(RuleAction value);

// The rule type whose keyword equals `keyword` exactly.
std::optional<RuleAction> ruleActionFromKeyword(std::string_view keyword);

// Rule types whose line may carry the parameters "src" and "no-resolve".
constexpr bool hasParams(RuleAction value) {
  switch (value) {
    case RuleAction::GEOIP:
    case RuleAction::IP_ASN:
    case RuleAction::SRC_IP_ASN:
    case RuleAction::IP_CIDR:
    case RuleAction::IP_CIDR6:
    case RuleAction::IP_SUFFIX:
    case RuleAction::RULE_SET:
      return true;
    default:
      return false;
  }
}

// The rule types the user may pick for an added rule: all but MATCH, RULE-SET and SUB-RULE.
std::span<const RuleAction> addedRuleActions();

}  // namespace norvane
