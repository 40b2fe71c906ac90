/*
 * Converts the reseller's configuration between JSON and AppConfig. Reading goes through Reader,
 * whose scalar getters throw on a wrong JSON type while its list getter is lenient; fromJson
 * catches whatever is thrown and returns it as the error text. toJson writes the first name of
 * each member in the form fromJson accepts, so its output can be read back. The chat link is
 * stored as published and only normalized on request.
 */
#include "app/panel/app_config.h"

#include <QUrl>
#include <QUrlQuery>

namespace norvane::panel {
namespace {

// Holds a reference, so the JSON must outlive the reader. An absent or null member yields the
// getter's empty value and is never an error.
struct Reader {
  const Json& json;

  // The member, or the alternative when the first is absent or null.
  const Json* find(const char* key, const char* alternative = nullptr) const {
    for (const char* name : {key, alternative}) {
      if (!name) continue;
      const auto it = json.find(name);
      // An empty string still counts as found, so a first name holding "" hides a filled
      // alternative.
      if (it != json.end() && !it->is_null()) return &*it;
    }
    return nullptr;
  }
  QString text(const char* key, const char* alternative = nullptr) const {
    const Json* value = find(key, alternative);
    if (!value) return {};
    // The message names the first key even when the value came from the alternative.
    if (!value->is_string()) throw FormatError(std::string("\"") + key + "\" is no text");
    return QString::fromStdString(value->get<std::string>());
  }
  qint64 integer(const char* key) const {
    const Json* value = find(key);
    if (!value) return 0;
    // A number written with a fraction, such as 3.0, is refused too.
    if (!value->is_number_integer()) throw FormatError(std::string("\"") + key + "\" is no integer");
    return value->get<qint64>();
  }
  bool one(const char* key) const {
    const Json* value = find(key);
    if (!value) return false;
    if (!value->is_number()) throw FormatError(std::string("\"") + key + "\" is no number");
    // Only the integer 1 switches on: 0, 2 and 1.0 give false, while true or "1" throws.
    return value->is_number_integer() && value->get<qint64>() == 1;
  }
  // Accepts a lone string as a list of one and skips what does not fit instead of throwing: ["a",
  // 5, " b ", ""] gives "a" and "b", and a number or object in place of the list gives an empty
  // one.
  QStringList list(const char* key, const char* alternative = nullptr) const {
    const Json* value = find(key, alternative);
    QStringList out;
    if (!value) return out;
    if (value->is_string()) {
      const QString item = QString::fromStdString(value->get<std::string>()).trimmed();
      if (!item.isEmpty()) out.append(item);
      return out;
    }
    if (!value->is_array()) return out;
    for (const Json& element : *value) {
      if (!element.is_string()) continue;
      const QString item = QString::fromStdString(element.get<std::string>()).trimmed();
      if (!item.isEmpty()) out.append(item);
    }
    return out;
  }
};

bool isSupportedFallbackProxyLink(const QString& link) {
  static const QStringList schemes{"vless", "vmess", "ss", "ssr", "trojan", "hysteria", "hysteria2", "hy2", "tuic"};
  const QUrl url(link);
  if (!url.isValid() || url.scheme().isEmpty()) return false;
  if (!schemes.contains(url.scheme().toLower())) return false;
  // Either part is enough, because some of these schemes carry an encoded payload rather than a
  // plain host; a scheme with nothing behind it is refused.
  return !url.host().trimmed().isEmpty() || !url.path().trimmed().isEmpty();
}

QStringList parseFallbackProxies(const QStringList& links) {
  QStringList out;
  for (const QString& link : links) {
    // The limit counts accepted links, so refused ones and duplicates do not use up the 30 places.
    if (out.size() >= AppConfig::kMaxFallbackProxies) break;
    if (link.size() > AppConfig::kMaxFallbackLinkLength || !isSupportedFallbackProxyLink(link)) continue;
    if (!out.contains(link)) out.append(link);
  }
  return out;
}

Json listJson(const QStringList& items) {
  Json list = Json::array();
  for (const QString& item : items) list.push_back(item.toStdString());
  return list;
}

// Hands the link back unchanged whenever it does not clearly name a host. The first test lets a
// bare identifier without a dot through untouched, apart from the two local names.
QString tryAddHttpsScheme(const QString& link) {
  const QString lower = link.toLower();
  if (!link.contains(QLatin1Char('.')) && !lower.startsWith(QStringLiteral("localhost")) &&
      !lower.startsWith(QStringLiteral("127.0.0.1"))) {
    return link;
  }
  const QUrl bare(link);
  // Without a scheme the URL parser puts a host name into the path, which is why an empty host
  // alone does not rule the link out. A link that already has a scheme keeps it, http included.
  if (!bare.isValid() || !bare.scheme().isEmpty() || (bare.host().isEmpty() && bare.path().isEmpty())) return link;
  const QUrl withScheme(QStringLiteral("https://") + link);
  if (!withScheme.isValid() || withScheme.host().isEmpty()) return link;
  return withScheme.toString();
}

bool isValidChatwootLink(const QString& link) {
  const QUrl url(link);
  if (!url.isValid() || url.scheme().toLower() != QStringLiteral("https") || url.host().trimmed().isEmpty()) {
    return false;
  }
  bool widget = false;
  for (const QString& segment : url.path().split(QLatin1Char('/'))) {
    // A whole path segment must match, in upper or lower case: "/Widget" passes, "/widgets" does
    // not.
    widget = widget || segment.compare(QStringLiteral("widget"), Qt::CaseInsensitive) == 0;
  }
  return widget && !QUrlQuery(url).queryItemValue(QStringLiteral("website_token")).trimmed().isEmpty();
}

}  // namespace

// Unknown or empty text means no chat, so a new chat type needs an entry both here and in
// chatTypeText.
ChatType chatTypeFromString(const QString& text) {
  const QString value = text.trimmed().toLower();
  if (value == QStringLiteral("crisp")) return ChatType::crisp;
  if (value == QStringLiteral("tawkto")) return ChatType::tawkto;
  if (value == QStringLiteral("chatwoot")) return ChatType::chatwoot;
  return ChatType::none;
}

QString chatTypeText(ChatType type) {
  switch (type) {
    case ChatType::crisp:
      return QStringLiteral("crisp");
    case ChatType::tawkto:
      return QStringLiteral("tawkto");
    case ChatType::chatwoot:
      return QStringLiteral("chatwoot");
    case ChatType::none:
      break;
  }
  return QStringLiteral("none");
}

std::expected<AppConfig, std::string> AppConfig::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected("the configuration is no JSON object");
  // Any throw below abandons the half-filled config, so callers get either a complete one or a
  // reason.
  try {
    const Reader read{json};
    AppConfig config;
    config.authentication = read.text("Authentication");
    config.hostSource = read.text("host_source");
    config.customer = read.text("Customer");
    config.chatType = chatTypeFromString(read.text("chatType", "chat_type"));
    config.chatLink = read.text("chatLink", "chat_link");
    config.inviteLink = read.text("InviteLink");
    config.updateUrl = read.text("UpdateUrl");
    config.notice = read.one("notice");
    config.exchange = read.integer("exchange");
    // Asking first keeps the member's default; a plain read of an absent member would replace it
    // with "".
    if (read.find("panel_type")) config.panelType = read.text("panel_type");
    config.trafficDetails = read.one("TrafficDetails");
    config.onlineTicket = read.one("OnlineTicket");
    config.hosts = read.list("hosts");
    config.dnsTxtDomains = read.list("dns_txt_domains", "dnsTxtDomains");
    config.fallbackProxies = parseFallbackProxies(read.list("fallback_proxies", "fallbackProxies"));
    if (const Json* carousel = read.find("Carousel")) {
      if (!carousel->is_array()) throw FormatError("\"Carousel\" is no list");
      for (const Json& item : *carousel) {
        // Unlike the string lists, a single bad entry here fails the whole reading. An object
        // without an image is kept with an empty text.
        if (!item.is_object()) throw FormatError("a \"Carousel\" entry is no object");
        config.carousel.push_back({Reader{item}.text("Carouselimages")});
      }
    }
    config.campusHosts = read.list("campusHosts");
    if (const Json* encrypt = read.find("prefer_encrypt")) {
      // Needs a real JSON boolean, whereas the switches read by one() need a number.
      if (!encrypt->is_boolean()) throw FormatError("\"prefer_encrypt\" is no boolean");
      config.preferEncrypt = encrypt->get<bool>();
    }
    config.logo = read.text("logo", "logo_url").trimmed();
    config.description = read.text("description").trimmed();
    return config;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

Json AppConfig::toJson() const {
  Json json = Json::object();
  json["Authentication"] = authentication.toStdString();
  json["host_source"] = hostSource.toStdString();
  json["Customer"] = customer.toStdString();
  json["chatType"] = chatTypeText(chatType).toStdString();
  json["chatLink"] = chatLink.toStdString();
  json["InviteLink"] = inviteLink.toStdString();
  json["UpdateUrl"] = updateUrl.toStdString();
  // Written as a number because one() throws on a JSON boolean when this is read back.
  json["notice"] = notice ? 1 : 0;
  json["exchange"] = exchange;
  json["panel_type"] = panelType.toStdString();
  json["TrafficDetails"] = trafficDetails ? 1 : 0;
  json["OnlineTicket"] = onlineTicket ? 1 : 0;
  json["hosts"] = listJson(hosts);
  json["dns_txt_domains"] = listJson(dnsTxtDomains);
  json["fallback_proxies"] = listJson(fallbackProxies);
  Json items = Json::array();
  for (const CarouselItem& item : carousel) items.push_back({{"Carouselimages", item.carouselimages.toStdString()}});
  json["Carousel"] = items;
  json["campusHosts"] = listJson(campusHosts);
  json["prefer_encrypt"] = preferEncrypt;
  json["logo"] = logo.toStdString();
  json["description"] = description.toStdString();
  return json;
}

std::optional<QString> AppConfig::primaryHost() const {
  // The first host in published order is the primary one, so the order of the list matters.
  if (hosts.isEmpty()) return std::nullopt;
  return hosts.front();
}

QString AppConfig::normalizeChatLink(ChatType type, const QString& link) {
  const QString trimmed = link.trimmed();
  if (trimmed.isEmpty()) return {};
  // The scheme has to be added before the chatwoot check, which demands https and would refuse a
  // bare host. Links of the other chat types are returned without further checks.
  const QString withScheme = tryAddHttpsScheme(trimmed);
  if (type == ChatType::chatwoot && !isValidChatwootLink(withScheme)) return {};
  return withScheme;
}

}  // namespace norvane::panel
