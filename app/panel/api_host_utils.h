// The one rule for what counts as a panel API host: an http or https URL
// with a host. Host lists from the configuration and from DNS TXT records
// are cleaned by it.
#pragma once

#include <QString>
#include <QStringList>

namespace norvane::panel {

class ApiHostUtils {
 public:
  static bool isValidApiHost(const QString& text);
  // Each entry trimmed; blank and invalid ones dropped; later exact
  // duplicates dropped (no case folding, a trailing "/" kept); order kept.
  static QStringList normalizeAndDedupeApiHosts(const QStringList& hosts);
};

}  // namespace norvane::panel
