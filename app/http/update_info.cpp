/*
 * Reduces loosely typed JSON fields to a usable address or a 0/1 flag, with unsuitable input
 * giving "" or 0 instead of an error.
 */
#include "app/http/update_info.h"

#include <QString>
#include <QUrl>
#include <cmath>

namespace norvane {

std::string normalizeUpdateDownloadUrl(const Json& value) {
  if (value.is_null()) return {};
  // Other JSON types are tested as their dumped text, so 5 becomes "5" and fails for lack of a
  // scheme.
  const QString text = QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump()).trimmed();
  if (text.isEmpty()) return {};
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return {};
  const QString scheme = url.scheme().toLower();
  if ((scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) || url.host().isEmpty()) return {};
  return url.toString().toStdString();
}

int normalizeForceUpdateValue(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1 ? 1 : 0;
  if (value.is_number_float()) return std::trunc(value.get<double>()) == 1.0 ? 1 : 0;
  if (value.is_string()) {
    bool ok = false;
    const qlonglong number = QString::fromStdString(value.get<std::string>()).trimmed().toLongLong(&ok);
    return ok && number == 1 ? 1 : 0;
  }
  return 0;
}

// Both fields are normalized again, so a raw record works too; a flag without a usable address
// forces nothing.
bool shouldForceUpdate(const Json& update) {
  if (!update.is_object()) return false;
  const Json force = update.value("force_update", Json(nullptr));
  const Json url = update.value("download_url", Json(nullptr));
  return normalizeForceUpdateValue(force) == 1 && !normalizeUpdateDownloadUrl(url).empty();
}

}  // namespace norvane
