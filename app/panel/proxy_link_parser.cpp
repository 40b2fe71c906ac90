#include "app/panel/proxy_link_parser.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <map>
#include <set>
#include <stdexcept>

#include "app/panel/url_query.h"

namespace norvane::panel {
namespace {

// A link that a reader cannot read; caught by parse(), which gives none.
struct Unreadable : std::runtime_error {
  Unreadable() : std::runtime_error("unreadable share link") {}
};

std::string utf8(const QString& text) { return text.toStdString(); }

// Percent-decoded, or the text as it is when that fails.
QString safeDecodeComponent(const QString& encoded) { return percentDecodeStrict(encoded).value_or(encoded); }

// Trim, percent-decode, URL-safe to standard alphabet, pad, Base64, UTF-8
// with malformed sequences replaced, trim; none on any failure.
std::optional<QString> tryDecodeBase64ToString(const QString& input) {
  const QString trimmed = input.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  std::optional<QString> text = percentDecodeStrict(trimmed);
  if (!text) return std::nullopt;
  QByteArray bytes = text->toUtf8();
  bytes.replace('-', '+').replace('_', '/');
  while (bytes.size() % 4 != 0) bytes.append('=');
  auto decoded = QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return QString::fromUtf8(*decoded).trimmed();
}

// The text after "scheme://".
QString afterScheme(const QString& link) { return link.mid(link.indexOf("://") + 3); }

std::optional<std::int64_t> integerOf(const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

QString firstNonEmpty(std::initializer_list<QString> texts) {
  for (const QString& t : texts) {
    if (!t.trimmed().isEmpty()) return t.trimmed();
  }
  return {};
}

Json splitCsv(const QString& text) {
  Json out = Json::array();
  for (const QString& piece : text.split(',')) {
    if (!piece.trimmed().isEmpty()) out.push_back(utf8(piece.trimmed()));
  }
  return out;
}

// One link read as a URI.
struct LinkUri {
  QUrl url;
  QString host;      // without IPv6 brackets
  int port = 0;      // 0 when absent
  QString userInfo;  // percent-decoded
  QString fragment;  // percent-decoded, trimmed
  UrlQuery query;

  explicit LinkUri(const QString& link) : url(link, QUrl::TolerantMode) {
    const qsizetype hash = link.indexOf('#');
    if (hash >= 0) fragment = safeDecodeComponent(link.mid(hash + 1)).trimmed();
    if (!url.isValid()) return;
    host = url.host(QUrl::FullyDecoded);
    port = std::max(url.port(), 0);
    userInfo = safeDecodeComponent(url.userInfo(QUrl::FullyEncoded));
    auto parsed = UrlQuery::parse(url.query(QUrl::FullyEncoded));
    if (!parsed) throw Unreadable();
    query = std::move(*parsed);
  }

  bool hasHostAndPort() const { return !host.isEmpty() && port > 0; }
  QString nameOr(const QString& fallback) const { return fragment.isEmpty() ? fallback : fragment; }
  QString defaultName(const QString& prefix) const { return prefix + host + ":" + QString::number(port); }
};

// The keys every entry starts with.
Json entryHead(const QString& name, const char* type, const QString& server, std::int64_t port) {
  Json entry = Json::object();
  entry["name"] = utf8(name);
  entry["type"] = type;
  entry["server"] = utf8(server);
  entry["port"] = port;
  return entry;
}

void putIfNotEmpty(Json& entry, const char* key, const QString& value) {
  if (!value.isEmpty()) entry[key] = utf8(value);
}

void putListIfNotEmpty(Json& entry, const char* key, const QString& value) {
  Json list = splitCsv(value);
  if (!list.empty()) entry[key] = std::move(list);
}

void applyTransportOptions(Json& entry, const QString& network, const QString& host, const QString& path,
                           const QString& serviceName) {
  if (network.isEmpty() || network == "tcp") return;
  entry["network"] = utf8(network);
  if (network == "ws") {
    Json opts = Json::object();
    opts["path"] = path.isEmpty() ? std::string("/") : utf8(path);
    if (!host.isEmpty()) opts["headers"] = Json{{"Host", utf8(host)}};
    entry["ws-opts"] = std::move(opts);
  } else if (network == "grpc") {
    const QString name = serviceName.trimmed().isEmpty() ? path.trimmed() : serviceName.trimmed();
    if (!name.isEmpty()) entry["grpc-opts"] = Json{{"grpc-service-name", utf8(name)}};
  } else if (network == "http" || network == "h2") {
    Json opts = Json::object();
    if (!path.trimmed().isEmpty()) opts["path"] = Json::array({utf8(path.trimmed())});
    if (!host.trimmed().isEmpty()) opts["host"] = Json::array({utf8(host.trimmed())});
    if (!opts.empty()) entry["http-opts"] = std::move(opts);
  }
}

// ---- VMess, VLESS, Trojan ------------------------------------------------------

enum class UriScheme { vmess, vless, trojan };

std::optional<Json> parseUriStyleProxy(const QString& link, UriScheme scheme) {
  const LinkUri uri(link);
  if (!uri.hasHostAndPort() || uri.userInfo.isEmpty()) return std::nullopt;
  const char* word = scheme == UriScheme::vmess ? "vmess" : scheme == UriScheme::vless ? "vless" : "trojan";
  const UrlQuery& q = uri.query;
  Json entry = entryHead(uri.nameOr(uri.defaultName(QString(word) + "-")), word, uri.host, uri.port);
  entry["udp"] = true;
  entry[scheme == UriScheme::trojan ? "password" : "uuid"] = utf8(uri.userInfo);
  if (scheme == UriScheme::vmess) {
    entry["cipher"] = q.value("encryption").isEmpty() ? std::string("auto") : utf8(q.value("encryption"));
    entry["alterId"] = integerOf(q.value("alterId")).value_or(0);
  }
  const QString security = q.value("security").toLower();
  if (!security.isEmpty() && security != "none") entry["tls"] = true;
  putIfNotEmpty(entry, scheme == UriScheme::trojan ? "sni" : "servername",
                firstNonEmpty({q.value("sni"), q.value("peer")}));
  if (q.flag({"allowInsecure", "insecure"})) entry["skip-cert-verify"] = true;
  putListIfNotEmpty(entry, "alpn", q.value("alpn"));
  putIfNotEmpty(entry, "client-fingerprint", q.value("fp"));
  const QString path = q.value("path").isEmpty() ? uri.url.path(QUrl::FullyDecoded) : q.value("path");
  applyTransportOptions(entry, q.value("type").toLower(), q.value("host"), path, q.value("serviceName"));

  if (scheme == UriScheme::vless) {
    putIfNotEmpty(entry, "flow", q.value("flow"));
    putIfNotEmpty(entry, "encryption", q.value("encryption"));
    if (security == "reality") {
      entry["tls"] = true;
      Json reality = Json::object();
      putIfNotEmpty(reality, "public-key", q.value("pbk"));
      putIfNotEmpty(reality, "short-id", q.value("sid"));
      putIfNotEmpty(reality, "spider-x", q.value("spx"));
      if (!reality.empty()) entry["reality-opts"] = std::move(reality);
    }
  }
  if (scheme == UriScheme::trojan) entry["tls"] = security != "none";
  return entry;
}

// A member of the VMess JSON form as a trimmed text ("" when absent or null).
QString jsonText(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>()).trimmed();
  return QString::fromStdString(it->dump()).trimmed();
}

std::optional<Json> parseVmessJson(const QString& text) {
  const Json object = parseJsonBounded(text.toStdString());
  if (!object.is_object()) return std::nullopt;
  const QString server = jsonText(object, "add");
  const auto port = integerOf(jsonText(object, "port"));
  const QString uuid = jsonText(object, "id");
  if (server.isEmpty() || !port || uuid.isEmpty()) return std::nullopt;
  const QString ps = jsonText(object, "ps");
  Json entry = entryHead(ps.isEmpty() ? "vmess-" + server + ":" + QString::number(*port) : ps, "vmess", server, *port);
  entry["uuid"] = utf8(uuid);
  entry["alterId"] = integerOf(jsonText(object, "aid")).value_or(0);
  entry["cipher"] = jsonText(object, "scy").isEmpty() ? std::string("auto") : utf8(jsonText(object, "scy"));
  entry["udp"] = true;
  const QString net = object.contains("net") && !object["net"].is_null() ? jsonText(object, "net").toLower() : "tcp";
  if (net != "tcp") entry["network"] = utf8(net);
  const QString tls = object.contains("tls") && !object["tls"].is_null() ? jsonText(object, "tls").toLower() : "none";
  if (!tls.isEmpty() && tls != "none") entry["tls"] = true;
  putIfNotEmpty(entry, "servername", jsonText(object, "sni"));
  putListIfNotEmpty(entry, "alpn", jsonText(object, "alpn"));
  putIfNotEmpty(entry, "client-fingerprint", jsonText(object, "fp"));
  applyTransportOptions(entry, net, jsonText(object, "host"), jsonText(object, "path"), jsonText(object, "path"));
  return entry;
}

std::optional<Json> parseVmess(const QString& link) {
  const QString body = afterScheme(link).section('#', 0, 0).trimmed();
  if (auto decoded = tryDecodeBase64ToString(body); decoded && decoded->trimmed().startsWith('{')) {
    return parseVmessJson(*decoded);
  }
  return parseUriStyleProxy(link, UriScheme::vmess);
}

// ---- Shadowsocks and ShadowsocksR --------------------------------------------

struct Credentials {
  QString first;
  QString second;
};

// "a:b" split at its first colon, which must not be the first character.
std::optional<Credentials> splitAtColon(const QString& text) {
  const qsizetype colon = text.indexOf(':');
  if (colon <= 0) return std::nullopt;
  return Credentials{text.left(colon), text.mid(colon + 1)};
}

std::optional<Json> parseShadowsocks(const QString& link) {
  const LinkUri uri(link);
  QString host;
  int port = 0;
  std::optional<Credentials> cred;
  if (uri.hasHostAndPort()) {
    QString info = uri.userInfo;
    if (!info.contains(':')) info = tryDecodeBase64ToString(info).value_or(info);
    cred = splitAtColon(info);
    host = uri.host;
    port = uri.port;
  } else {
    QString encoded = afterScheme(link).section('#', 0, 0).section('?', 0, 0);
    const QString decoded = tryDecodeBase64ToString(encoded).value_or(encoded);
    const qsizetype at = decoded.lastIndexOf('@');
    if (at <= 0) return std::nullopt;
    const LinkUri server("ss://" + decoded.mid(at + 1));
    if (!server.hasHostAndPort()) return std::nullopt;
    cred = splitAtColon(decoded.left(at));
    host = server.host;
    port = server.port;
  }
  if (!cred || host.isEmpty() || cred->first.isEmpty() || cred->second.isEmpty()) return std::nullopt;
  Json entry = entryHead(uri.nameOr("ss-" + host + ":" + QString::number(port)), "ss", host, port);
  entry["cipher"] = utf8(cred->first);
  entry["password"] = utf8(cred->second);
  entry["udp"] = true;
  const QStringList plugin = uri.query.value("plugin").split(';', Qt::SkipEmptyParts);
  if (!plugin.isEmpty()) {
    entry["plugin"] = utf8(plugin.first());
    Json opts = Json::object();
    for (qsizetype i = 1; i < plugin.size(); ++i) {
      // Split at the first "=": the value keeps any later "=" as written.
      const qsizetype eq = plugin[i].indexOf('=');
      if (eq > 0) opts[utf8(plugin[i].left(eq))] = utf8(plugin[i].mid(eq + 1));
    }
    if (!opts.empty()) entry["plugin-opts"] = std::move(opts);
  }
  return entry;
}

std::optional<Json> parseShadowsocksR(const QString& link) {
  const QString body = afterScheme(link).section('#', 0, 0).trimmed();
  const std::optional<QString> decoded = tryDecodeBase64ToString(body);
  if (!decoded || decoded->isEmpty()) return std::nullopt;
  const QStringList halves = decoded->split("/?");
  QStringList parts = halves.first().split(':');
  if (parts.size() < 6) return std::nullopt;
  const QString password = tryDecodeBase64ToString(parts.takeLast()).value_or(QString());
  const QString obfs = parts.takeLast().trimmed();
  const QString cipher = parts.takeLast().trimmed();
  const QString protocol = parts.takeLast().trimmed();
  const auto port = integerOf(parts.takeLast());
  const QString server = parts.join(':').trimmed();
  if (server.isEmpty() || !port || obfs.isEmpty() || cipher.isEmpty() || protocol.isEmpty() || password.isEmpty()) {
    return std::nullopt;
  }
  const auto query = UrlQuery::parse(halves.size() > 1 ? halves[1] : QString());
  if (!query) return std::nullopt;
  const auto param = [&](const char* name) { return tryDecodeBase64ToString(query->value(name)).value_or(QString()); };
  const QString remarks = param("remarks");
  Json entry =
      entryHead(remarks.isEmpty() ? "ssr-" + server + ":" + QString::number(*port) : remarks, "ssr", server, *port);
  entry["cipher"] = utf8(cipher);
  entry["password"] = utf8(password);
  entry["protocol"] = utf8(protocol);
  entry["obfs"] = utf8(obfs);
  entry["udp"] = true;
  putIfNotEmpty(entry, "obfs-param", param("obfsparam"));
  putIfNotEmpty(entry, "protocol-param", param("protoparam"));
  return entry;
}

// ---- Hysteria 2, Hysteria, TUIC ----------------------------------------------

std::optional<Json> parseHysteria(const QString& link, bool version2) {
  const LinkUri uri(link);
  if (!uri.hasHostAndPort()) return std::nullopt;
  const UrlQuery& q = uri.query;
  const QString credential = !uri.userInfo.isEmpty() ? uri.userInfo : q.value(version2 ? "password" : "auth");
  if (credential.isEmpty()) return std::nullopt;
  Json entry = entryHead(uri.nameOr(uri.defaultName(version2 ? "hy2-" : "hy-")), version2 ? "hysteria2" : "hysteria",
                         uri.host, uri.port);
  entry[version2 ? "password" : "auth-str"] = utf8(credential);
  entry["udp"] = true;
  putIfNotEmpty(
      entry, "sni",
      version2 ? firstNonEmpty({q.value("sni"), q.value("peer")}) : firstNonEmpty({q.value("peer"), q.value("sni")}));
  if (q.flag({"insecure", "allowInsecure"})) entry["skip-cert-verify"] = true;
  if (version2) {
    putIfNotEmpty(entry, "obfs", q.value("obfs"));
    putIfNotEmpty(entry, "obfs-password", q.value("obfs-password"));
    putListIfNotEmpty(entry, "alpn", q.value("alpn"));
  } else {
    putListIfNotEmpty(entry, "alpn", q.value("alpn"));
    putIfNotEmpty(entry, "protocol", q.value("protocol"));
    putIfNotEmpty(entry, "obfs", q.value("obfs"));
  }
  putIfNotEmpty(entry, "up", q.value("up"));
  putIfNotEmpty(entry, "down", q.value("down"));
  return entry;
}

std::optional<Json> parseTuic(const QString& link) {
  const LinkUri uri(link);
  if (!uri.hasHostAndPort()) return std::nullopt;
  const qsizetype colon = uri.userInfo.indexOf(':');
  if (colon < 0) return std::nullopt;
  const QString uuid = uri.userInfo.left(colon);
  const QString password = uri.userInfo.mid(colon + 1);
  if (uuid.isEmpty() || password.isEmpty()) return std::nullopt;
  const UrlQuery& q = uri.query;
  Json entry = entryHead(uri.nameOr(uri.defaultName("tuic-")), "tuic", uri.host, uri.port);
  entry["uuid"] = utf8(uuid);
  entry["password"] = utf8(password);
  entry["udp"] = true;
  putIfNotEmpty(entry, "sni", q.value("sni"));
  putListIfNotEmpty(entry, "alpn", q.value("alpn"));
  putIfNotEmpty(entry, "congestion-controller", q.value("congestion_control"));
  putIfNotEmpty(entry, "udp-relay-mode", q.value("udp_relay_mode"));
  if (q.flag({"disable_sni"})) entry["disable-sni"] = true;
  if (q.flag({"insecure", "allowInsecure"})) entry["skip-cert-verify"] = true;
  return entry;
}

std::optional<Json> parseLink(const QString& link) {
  const QString lower = link.toLower();
  if (lower.startsWith("vmess://")) return parseVmess(link);
  if (lower.startsWith("vless://")) return parseUriStyleProxy(link, UriScheme::vless);
  if (lower.startsWith("ss://")) return parseShadowsocks(link);
  if (lower.startsWith("ssr://")) return parseShadowsocksR(link);
  if (lower.startsWith("trojan://")) return parseUriStyleProxy(link, UriScheme::trojan);
  if (lower.startsWith("hysteria2://") || lower.startsWith("hy2://")) return parseHysteria(link, true);
  if (lower.startsWith("hysteria://")) return parseHysteria(link, false);
  if (lower.startsWith("tuic://")) return parseTuic(link);
  return std::nullopt;
}

}  // namespace

std::optional<Json> ProxyLinkParser::parse(std::string_view link) {
  const QString text = QString::fromUtf8(link.data(), qsizetype(link.size())).trimmed();
  if (text.isEmpty()) return std::nullopt;
  try {
    return parseLink(text);
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

std::vector<Json> ProxyLinkParser::parseAll(const std::vector<std::string>& links) {
  std::vector<Json> out;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < links.size(); ++i) {
    std::optional<Json> entry = parse(links[i]);
    if (!entry) continue;
    std::string base = QString::fromStdString((*entry)["name"].get<std::string>()).trimmed().toStdString();
    if (base.empty()) base = "fallback-" + std::to_string(i + 1);
    std::string name = base;
    for (int n = 2; taken.contains(name); ++n) name = base + "-" + std::to_string(n);
    taken.insert(name);
    (*entry)["name"] = name;
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace norvane::panel
