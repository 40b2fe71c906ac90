// A landing proxy: the user's own exit proxy (SOCKS5, HTTP or HTTPS) chained
// behind the subscription's nodes. `LandingProxyItem` is one server,
// `LandingProxyStore` the list with the enabled one; both read leniently
// from JSON. The reserved entry names under which the engine configuration
// chains the landing proxy live here too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace norvane {

struct LandingProxyItem {
  std::string id;
  std::string name;
  std::string scheme = "socks5";
  std::string host;
  int port = 0;
  std::string username;
  std::string password;  // kept exactly as typed

  // The trimmed name, else "host:port".
  std::string displayName() const;
  LandingProxyItem copyWith(std::optional<std::string> host, std::optional<std::string> name,
                            std::optional<std::string> password, std::optional<std::string> scheme,
                            std::optional<std::string> username) const;
  // Never fails: a missing, null or wrong-typed value takes its default.
  static LandingProxyItem fromJson(const Json& json);
  // All seven keys, the password included.
  Json toJson() const;
  // The engine's proxy entry named `entryName`, dialling through
  // `dialerProxy` when that is given and not empty.
  Json toProxyMap(const std::string& entryName, const std::optional<std::string>& dialerProxy = std::nullopt) const;
  bool operator==(const LandingProxyItem&) const = default;
};

struct LandingProxyStore {
  std::vector<LandingProxyItem> items;
  std::optional<std::string> activeId;

  LandingProxyStore copyWith(std::optional<std::vector<LandingProxyItem>> items,
                             std::optional<std::string> activeId = std::nullopt, bool clearActiveId = false) const;
  static LandingProxyStore fromJson(const Json& json);
  Json toJson() const;
  // Items without id or host, with a port outside 1..65535, an unknown
  // scheme or an id met before are dropped; the rest trimmed; the active id
  // kept only when a kept item has it.
  LandingProxyStore normalized() const;
  // The item the active id names, none when no landing proxy is enabled.
  std::optional<LandingProxyItem> activeItem() const;
  bool operator==(const LandingProxyStore&) const = default;
};

namespace landing {

inline constexpr const char* kBasePrefix = "__vt_landing_base__";
inline constexpr const char* kTargetPrefix = "__vt_landing_target__";

// The target prefix and the lower-case hex MD5 of the name's UTF-8 bytes.
std::string targetProxyName(const std::string& name);
bool isTargetProxyName(const std::string& name);
bool isWrappedProxyName(const std::string& name);
// Empty, DIRECT, REJECT, REJECT-DROP, PASS or COMPATIBLE, in any case,
// blanks around allowed.
bool isBuiltinTarget(const std::string& name);
// Microseconds since the Unix epoch, in decimal.
std::string createId();
// A JSON value as text: strings as they are, numbers in decimal, the rest
// as JSON; empty for null.
std::string textOf(const Json& value);
std::string trimmed(const std::string& text);
std::string lowered(std::string text);

}  // namespace landing

}  // namespace norvane
