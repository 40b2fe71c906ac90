/*
 * Checks panel API hosts with a strict URL parse and filters whole lists through that same check.
 */
#include "app/panel/api_host_utils.h"

#include <QUrl>

namespace norvane::panel {

bool ApiHostUtils::isValidApiHost(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return false;
  return !url.host().trimmed().isEmpty();
}

QStringList ApiHostUtils::normalizeAndDedupeApiHosts(const QStringList& hosts) {
  QStringList out;
  for (const QString& host : hosts) {
    const QString trimmed = host.trimmed();
    // Duplicates are sought by trimmed text, so a host repeated with blanks around it is dropped
    // as well.
    if (trimmed.isEmpty() || !isValidApiHost(trimmed) || out.contains(trimmed)) continue;
    out.append(trimmed);
  }
  return out;
}

}  // namespace norvane::panel
