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
    if (url.path().trimmed().isEmpty()) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

}  // namespace norvane::panel
