// The query of a URL read as form values: "+" is a blank and escapes are
// decoded as UTF-8. Share links and download URLs carry their parameters so.
#pragma once

#include <QString>
#include <initializer_list>
#include <map>
#include <optional>

namespace norvane::panel {

class UrlQuery {
 public:
  // The pairs of `raw` (without "?"); none when an escape decodes to bytes
  // that are no UTF-8. A repeated name keeps its last value.
  static std::optional<UrlQuery> parse(const QString& raw);
  // The query of `url`; an empty query when it has none or cannot be read.
  static UrlQuery ofUrl(const QString& url);

  // The value, trimmed; empty when absent.
  QString value(const QString& name) const;
  // True when one of the names, tried in order, says 1, true or yes (any
  // letter case); blank values are skipped.
  bool flag(std::initializer_list<QString> names) const;

 private:
  std::map<QString, QString> values_;
};

// Percent-decoded bytes as strict UTF-8 ("+" as a blank when asked); none
// when they are not UTF-8.
std::optional<QString> percentDecodeStrict(const QString& encoded, bool plusIsBlank = false);

}  // namespace norvane::panel
