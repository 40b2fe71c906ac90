/*
 * Scans the header list in order and looks at repeated headers too, so a blank entry does not hide
 * a later one that matches.
 */
#include "app/http/headers_safe_value.h"

namespace norvane {

std::optional<QByteArray> HeadersSafeValue::firstValue(const HeaderList& headers, const QByteArray& name) {
  std::optional<QByteArray> first;
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) != 0) continue;
    if (!value.trimmed().isEmpty()) return value;
    // Kept as a fallback, so a blank header stays distinct from an absent one.
    if (!first) first = value;
  }
  return first;
}

bool HeadersSafeValue::containsValue(const HeaderList& headers) {
  for (const auto& [key, value] : headers) {
    if (key.compare("X-Subscribe-Encrypted", Qt::CaseInsensitive) == 0 && value.trimmed().toLower() == "zph2") {
      return true;
    }
  }
  return false;
}

}  // namespace norvane
