/*
 * Turns a resolver's JSON reply into texts and such a text into hosts. readResolverReply picks out
 * the TXT entries and passes their data to decodeAnswerData, which undoes the DNS quoting;
 * extractHosts then takes one of the resulting payloads. It tries strict JSON, then a script-like
 * object, then a search for URLs, and stops at the first that finds a host. No result is kept
 * between calls, and unusable input gives an empty one.
 */
#include "app/panel/txt_record_reader.h"

#include <QRegularExpression>

#include "app/models/json_read.h"
#include "app/panel/api_host_utils.h"

namespace norvane::panel {
namespace {

QString unescapeSegment(QString text) {
  text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
  text.replace(QStringLiteral("\\'"), QStringLiteral("'"));
  text.replace(QStringLiteral("\\/"), QStringLiteral("/"));
  // Doubled backslashes go last, so that a backslash made here is not taken for the start of
  // another escape: x\\y\/z becomes x\y/z.
  text.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
  return text;
}

QString stripWrappingQuotes(const QString& text) {
  const QString trimmed = text.trimmed();
  // A lone quote is both the first and the last character; the length check keeps it as text.
  if (trimmed.size() >= 2) {
    for (const QChar quote : {QLatin1Char('"'), QLatin1Char('\'')}) {
      if (trimmed.front() == quote && trimmed.back() == quote) return trimmed.mid(1, trimmed.size() - 2);
    }
  }
  return trimmed;
}

// The texts of "h": its text elements when it is a list, itself when a text.
QStringList hostsOfObject(const Json& object) {
  QStringList out;
  if (!object.is_object()) return out;
  const auto h = object.find("h");
  if (h == object.end()) return out;
  if (h->is_string()) out.append(QString::fromStdString(h->get<std::string>()));
  if (h->is_array()) {
    for (const Json& item : *h) {
      if (item.is_string()) out.append(QString::fromStdString(item.get<std::string>()));
    }
  }
  return ApiHostUtils::normalizeAndDedupeApiHosts(out);
}

QStringList hostsFromJson(const QString& text) { return hostsOfObject(parseJsonBounded(text.toStdString())); }

QStringList hostsFromJsLikeMap(const QString& text) {
  const QString trimmed = text.trimmed();
  if (!trimmed.startsWith(QLatin1Char('{')) || !trimmed.endsWith(QLatin1Char('}'))) return {};
  // Only h as the first key gets its quotes: { h : ['u'] } becomes {"h": ["u"] }, which the JSON
  // parser can read.
  static const QRegularExpression key(QStringLiteral("^\\{\\s*h\\s*:"));
  QString json = trimmed;
  json.replace(key, QStringLiteral("{\"h\":"));
  json.replace(QLatin1Char('\''), QLatin1Char('"'));
  return hostsOfObject(parseJsonBounded(json.toStdString()));
}

QStringList hostsByPattern(const QString& text) {
  static const QRegularExpression url(QStringLiteral("https?://[^\\s'\"\\\\,\\]}]+"),
                                      QRegularExpression::CaseInsensitiveOption);
  QStringList found;
  auto matches = url.globalMatch(text);
  while (matches.hasNext()) found.append(matches.next().captured(0));
  return ApiHostUtils::normalizeAndDedupeApiHosts(found);
}

}  // namespace

TxtRecordReader::EndpointAnswer TxtRecordReader::readResolverReply(std::string_view body) {
  EndpointAnswer answer;
  const Json reply = parseJsonBounded(body);
  if (reply.is_discarded() || !reply.is_object()) return answer;
  answer.answered = true;
  const auto records = reply.find("Answer");
  if (records == reply.end() || !records->is_array()) return answer;
  for (const Json& record : *records) {
    if (!record.is_object()) continue;
    const auto type = record.find("type");
    // Only an integer type other than 16 drops a record; a missing type or the text "16" lets it
    // through.
    if (type != record.end() && type->is_number_integer() && type->get<std::int64_t>() != kTxtType) continue;
    const auto data = record.find("data");
    if (data == record.end() || !data->is_string()) continue;
    const QString text = QString::fromStdString(data->get<std::string>());
    if (text.isEmpty()) continue;
    const QString decoded = decodeAnswerData(text);
    if (!decoded.isEmpty()) answer.payloads.append(decoded);
  }
  return answer;
}

QString TxtRecordReader::decodeAnswerData(const QString& data) {
  static const QRegularExpression quoted(QStringLiteral("\"((?:\\\\.|[^\"\\\\])*)\""),
                                         QRegularExpression::DotMatchesEverythingOption);
  QString joined;
  bool any = false;
  auto matches = quoted.globalMatch(data);
  // The pieces are joined without a blank, since DNS splits a TXT text longer than 255 bytes into
  // several strings: "a" "b" gives ab.
  while (matches.hasNext()) {
    const QString segment = matches.next().captured(1);
    // Empty strings leave any unset, so data of "" alone falls through to the last line and comes
    // out empty.
    if (segment.isEmpty()) continue;
    any = true;
    joined += unescapeSegment(segment);
  }
  if (any) return joined;
  return unescapeSegment(stripWrappingQuotes(data)).trimmed();
}

QStringList TxtRecordReader::extractHosts(const QString& payload) {
  QStringList hosts = hostsFromJson(payload);
  if (hosts.isEmpty()) hosts = hostsFromJsLikeMap(payload);
  if (hosts.isEmpty()) hosts = hostsByPattern(payload);
  return hosts;
}

}  // namespace norvane::panel
