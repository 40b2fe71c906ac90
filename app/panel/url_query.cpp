/*
 * Reads a raw query into decoded names and values: the text is split at & and = first and decoded
 * afterwards, so an escaped %26 or %3D stays part of its value.
 */
#include "app/panel/url_query.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QUrl>

namespace norvane::panel {

std::optional<QString> percentDecodeStrict(const QString& encoded, bool plusIsBlank) {
  QByteArray bytes = encoded.toUtf8();
  // Done before the percent-decoding, so that %2B still yields a plus sign.
  if (plusIsBlank) bytes.replace('+', ' ');
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder(QByteArray::fromPercentEncoding(bytes));
  if (decoder.hasError()) return std::nullopt;
  return text;
}

std::optional<UrlQuery> UrlQuery::parse(const QString& raw) {
  UrlQuery query;
  for (const QString& pair : raw.split('&', Qt::SkipEmptyParts)) {
    // Only the first = divides: a=b=c gives a the value b=c, and a pair without one gets an empty
    // value.
    const qsizetype eq = pair.indexOf('=');
    const auto name = percentDecodeStrict(eq < 0 ? pair : pair.left(eq), true);
    const auto value = percentDecodeStrict(eq < 0 ? QString() : pair.mid(eq + 1), true);
    if (!name || !value) return std::nullopt;
    query.values_[*name] = *value;
  }
  return query;
}

UrlQuery UrlQuery::ofUrl(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid()) return {};
  // Asked for fully encoded, because parse decodes by itself; decoding twice would turn %2541 into
  // A.
  return parse(parsed.query(QUrl::FullyEncoded)).value_or(UrlQuery());
}

QString UrlQuery::value(const QString& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? QString() : it->second.trimmed();
}

bool UrlQuery::flag(std::initializer_list<QString> names) const {
  for (const QString& name : names) {
    const QString v = value(name).toLower();
    if (v.isEmpty()) continue;
    if (v == "1" || v == "true" || v == "yes") return true;
  }
  return false;
}

}  // namespace norvane::panel
