/*
 * Decides which addresses given as text may be opened. A link is first normalised, which may add a
 * scheme, and the result is then judged by its scheme and target.
 */
#include "app/panel/openable_url.h"

namespace norvane::panel {

std::optional<QUrl> openablePanelUrl(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme == QStringLiteral("http") || scheme == QStringLiteral("https")) {
    if (url.host().isEmpty()) return std::nullopt;
    return url;
  }
  if (scheme == QStringLiteral("mailto") || scheme == QStringLiteral("tel")) {
    // The target of these schemes is held in the path, not in the host, so "mailto:" alone is
    // refused here.
    if (url.path().trimmed().isEmpty()) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

std::optional<QUrl> normalizePanelExternalUri(const QString& text, bool addHttpsScheme) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) return std::nullopt;
  const QUrl url(trimmed, QUrl::StrictMode);
  if (url.isValid() && !url.scheme().isEmpty()) return url;
  if (!addHttpsScheme) return std::nullopt;
  // "docs.example/guide" parses as a bare path without a host; with the prefix, "docs.example"
  // becomes the host.
  const QUrl secure(QStringLiteral("https://") + trimmed, QUrl::StrictMode);
  if (!secure.isValid() || secure.host().isEmpty()) return std::nullopt;
  return secure;
}

std::optional<QUrl> openablePanelLink(const QString& text, bool addHttpsScheme) {
  const std::optional<QUrl> url = normalizePanelExternalUri(text, addHttpsScheme);
  if (!url) return std::nullopt;
  return openablePanelUrl(url->toString());
}

}  // namespace norvane::panel
