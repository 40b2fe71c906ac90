/*
 * Reads landing proxy records leniently from JSON, cleans them and turns one into an engine entry.
 * Reading and checking are separate steps: the fromJson functions take what they find and fill in
 * defaults, and only normalized() drops what breaks the rules. An item straight from fromJson can
 * therefore still have an empty id, port 0 or an unknown scheme. The copying methods are const and
 * return new values, so the object they are called on stays as it was.
 */
#include "app/models/landing_proxy.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>

namespace norvane {
namespace landing {

std::string trimmed(const std::string& text) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which a
  // plain char holding a UTF-8 byte can be.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), blank);
  // The backward search stops at begin, so a text of blanks alone gives end == begin and an empty
  // result, not a crossed range.
  auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), blank).base();
  return std::string(begin, end);
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string textOf(const Json& value) {
  if (value.is_null()) return {};
  // Strings come before dump(), which would add quotes and escapes; the number 7 becomes "7"
  // through dump().
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string targetProxyName(const std::string& name) {
  // Hashing gives a name of fixed length in plain characters whatever the input holds. The input
  // is not trimmed first, so "A" and "A " get different target names.
  const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(name), QCryptographicHash::Md5).toHex();
  return std::string(kTargetPrefix) + digest.toStdString();
}

bool isTargetProxyName(const std::string& name) { return name.starts_with(kTargetPrefix); }
bool isWrappedProxyName(const std::string& name) { return name.starts_with(kBasePrefix); }

bool isBuiltinTarget(const std::string& name) {
  const std::string word = lowered(trimmed(name));
  return word.empty() || word == "direct" || word == "reject" || word == "reject-drop" || word == "pass" ||
         word == "compatible";
}

std::string createId() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace landing

namespace {

using landing::lowered;
using landing::textOf;
using landing::trimmed;

// Treats a missing key, a null value and a non-object alike. The pointer refers into `json`, so it
// holds only while that value lives unchanged.
const Json* valueAt(const Json& json, const char* key) {
  if (!json.is_object()) return nullptr;
  const auto found = json.find(key);
  return found == json.end() || found->is_null() ? nullptr : &*found;
}

std::string textAt(const Json& json, const char* key, std::string fallback = {}) {
  const Json* value = valueAt(json, key);
  // The fallback covers only missing or null. An empty string stays empty, so "scheme":"" is later
  // dropped by normalized(), while an item without the key becomes socks5.
  return value ? textOf(*value) : fallback;
}

// An integer as it is, a string holding a decimal integer (blanks and a sign
// allowed), anything else 0.
int portOf(const Json* value) {
  if (!value) return 0;
  std::int64_t number = 0;
  if (value->is_number_integer()) {
    // Larger unsigned values would turn negative when read as signed, so they are caught before
    // the conversion.
    number = value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                 ? 0
                 : value->get<std::int64_t>();
  } else if (value->is_string()) {
    std::string text = trimmed(value->get<std::string>());
    // std::from_chars takes a minus but no plus: " +1080 " is trimmed to "+1080", then cut to
    // "1080".
    if (text.starts_with('+')) text.erase(0, 1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be used up, so "1080x" gives 0 and not 1080.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  } else {
    return 0;
  }
  // Checked before narrowing, or 4294967297 could become 1. The port range itself is left to
  // normalized(): 70000 passes here unchanged.
  return number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max() ? 0 : int(number);
}

bool knownScheme(const std::string& scheme) { return scheme == "socks5" || scheme == "http" || scheme == "https"; }

}  // namespace

std::string LandingProxyItem::displayName() const {
  const std::string label = trimmed(name);
  return label.empty() ? host + ":" + std::to_string(port) : label;
}

LandingProxyItem LandingProxyItem::copyWith(std::optional<std::string> newHost, std::optional<std::string> newName,
                                            std::optional<std::string> newPassword,
                                            std::optional<std::string> newScheme,
                                            std::optional<std::string> newUsername) const {
  LandingProxyItem copy = *this;
  // An argument left out keeps the field, while an empty string overwrites it, which is how a
  // login is cleared. The id and port always carry over.
  if (newHost) copy.host = std::move(*newHost);
  if (newName) copy.name = std::move(*newName);
  if (newPassword) copy.password = std::move(*newPassword);
  if (newScheme) copy.scheme = std::move(*newScheme);
  if (newUsername) copy.username = std::move(*newUsername);
  return copy;
}

LandingProxyItem LandingProxyItem::fromJson(const Json& json) {
  LandingProxyItem item;
  item.id = textAt(json, "id");
  item.name = trimmed(textAt(json, "name"));
  item.scheme = lowered(trimmed(textAt(json, "scheme", "socks5")));
  item.host = trimmed(textAt(json, "host"));
  item.port = portOf(valueAt(json, "port"));
  // Username and password are taken as they are. toProxyMap trims both for the engine only, so
  // blanks in a password survive saving and loading.
  item.username = textAt(json, "username");
  item.password = textAt(json, "password");
  return item;
}

Json LandingProxyItem::toJson() const {
  return Json{{"id", id},     {"name", name},         {"scheme", scheme},    {"host", host},
              {"port", port}, {"username", username}, {"password", password}};
}

Json LandingProxyItem::toProxyMap(const std::string& entryName, const std::optional<std::string>& dialerProxy) const {
  Json entry = Json::object();
  entry["name"] = entryName;
  // HTTPS has no type of its own: it is written as "http" and told apart by the "tls" key below.
  entry["type"] = scheme == "socks5" ? "socks5" : "http";
  entry["server"] = host;
  entry["port"] = port;
  if (const std::string user = trimmed(username); !user.empty()) entry["username"] = user;
  if (const std::string secret = trimmed(password); !secret.empty()) entry["password"] = secret;
  if (scheme == "https") entry["tls"] = true;
  if (scheme == "socks5") entry["udp"] = true;
  if (dialerProxy && !dialerProxy->empty()) entry["dialer-proxy"] = *dialerProxy;
  return entry;
}

LandingProxyStore LandingProxyStore::copyWith(std::optional<std::vector<LandingProxyItem>> newItems,
                                              std::optional<std::string> newActiveId, bool clearActiveId) const {
  LandingProxyStore copy = *this;
  if (newItems) copy.items = std::move(*newItems);
  // Clearing wins over a new id. The flag is needed because an absent newActiveId already means
  // "keep the current one".
  if (clearActiveId) {
    copy.activeId.reset();
  } else if (newActiveId) {
    copy.activeId = std::move(newActiveId);
  }
  return copy;
}

LandingProxyStore LandingProxyStore::fromJson(const Json& json) {
  LandingProxyStore store;
  if (const Json* items = valueAt(json, "items"); items && items->is_array()) {
    for (const Json& element : *items)
      if (element.is_object()) store.items.push_back(LandingProxyItem::fromJson(element));
  }
  if (const Json* active = valueAt(json, "activeId")) {
    // Going through textOf lets a numeric active id 7 match an item whose id was also stored as 7.
    const std::string id = trimmed(textOf(*active));
    if (!id.empty()) store.activeId = id;
  }
  return store;
}

Json LandingProxyStore::toJson() const {
  Json list = Json::array();
  for (const LandingProxyItem& item : items) list.push_back(item.toJson());
  return Json{{"items", std::move(list)}, {"activeId", activeId ? Json(*activeId) : Json(nullptr)}};
}

LandingProxyStore LandingProxyStore::normalized() const {
  LandingProxyStore clean;
  for (const LandingProxyItem& item : items) {
    LandingProxyItem kept = item;
    kept.id = trimmed(item.id);
    kept.name = trimmed(item.name);
    kept.host = trimmed(item.host);
    kept.username = trimmed(item.username);
    kept.scheme = lowered(trimmed(item.scheme));
    if (kept.id.empty() || kept.host.empty() || kept.port < 1 || kept.port > 65535 || !knownScheme(kept.scheme))
      continue;
    // Ids are compared after trimming, so " a " and "a" are duplicates and the first wins. Only
    // kept items are searched: one dropped for a bad port does not block a later valid item with
    // its id.
    const bool seen = std::any_of(clean.items.begin(), clean.items.end(),
                                  [&](const LandingProxyItem& other) { return other.id == kept.id; });
    if (!seen) clean.items.push_back(std::move(kept));
  }
  if (activeId && std::any_of(clean.items.begin(), clean.items.end(),
                              [&](const LandingProxyItem& item) { return item.id == *activeId; }))
    clean.activeId = activeId;
  return clean;
}

std::optional<LandingProxyItem> LandingProxyStore::activeItem() const {
  if (!activeId || activeId->empty()) return std::nullopt;
  for (const LandingProxyItem& item : items)
    if (item.id == *activeId) return item;
  return std::nullopt;
}

}  // namespace norvane
