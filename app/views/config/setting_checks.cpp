/*
 * Checks the text of settings fields and answers with the first fault found, so a caller can show
 * one message for each field. Emptiness is tested first, then the form, then the range, and for
 * ports a clash with another field last. The functions keep no state between calls; `portsToWrite`
 * builds on `checkPortField` and yields numbers only when nothing stands in the way.
 */
#include "app/views/config/setting_checks.h"

#include <QRegularExpression>

namespace norvane::config {

std::optional<std::int64_t> parseWhole(const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok);
  // Fails for empty text, decimals and numbers too large for 64 bits; spaces around the number are
  // allowed.
  if (!ok) return std::nullopt;
  return value;
}

bool isUrl(const QString& text) {
  static const QRegularExpression scheme(QStringLiteral("^(http|https|ftp)://"));
  return scheme.match(text).hasMatch();
}

FieldFault checkInterval(const QString& text) {
  if (text.isEmpty()) return FieldFault::empty;
  const auto seconds = parseWhole(text);
  if (!seconds) return FieldFault::notNumber;
  return *seconds < kIntervalMin || *seconds > kIntervalMax ? FieldFault::range : FieldFault::none;
}

FieldFault checkListenAddress(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return FieldFault::empty;
  // The last colon, because an IPv6 host has colons of its own: "[::]:53" gives the port 53.
  const qsizetype colon = trimmed.lastIndexOf(QLatin1Char(':'));
  if (colon < 0) return FieldFault::notNumber;
  const QString port = trimmed.mid(colon + 1);
  // Digits only: "+53" or " 53" are no port the engine reads.
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
  if (!digits.match(port).hasMatch()) return FieldFault::notNumber;
  const int value = port.toInt();
  return value < 1 || value > 65535 ? FieldFault::range : FieldFault::none;
}

FieldFault checkTestUrl(const QString& text) {
  if (text.isEmpty()) return FieldFault::empty;
  return isUrl(text) ? FieldFault::none : FieldFault::notUrl;
}

FieldFault checkPortField(const PortTexts& texts, int index) {
  const QString& text = texts[static_cast<std::size_t>(index)];
  if (text.isEmpty()) return FieldFault::empty;
  const auto port = parseWhole(text);
  if (!port) return FieldFault::notNumber;
  // Zero switches a port off, except for the first field, where it falls out of range. Fields that
  // are off return before the clash test, so several may be 0.
  const bool off = index > 0 && *port == 0;
  if (!off && (*port < 1024 || *port > 49151)) return FieldFault::range;
  if (off) return FieldFault::none;
  const QString mine = text.trimmed();
  for (int other = 0; other < kPortFields; ++other) {
    if (other != index && texts[static_cast<std::size_t>(other)].trimmed() == mine) return FieldFault::conflict;
  }
  return FieldFault::none;
}

std::optional<std::array<std::int64_t, kPortFields>> portsToWrite(const PortTexts& texts, bool more) {
  const int shown = more ? kPortFields : 1;
  for (int i = 0; i < shown; ++i) {
    if (checkPortField(texts, i) != FieldFault::none) return std::nullopt;
  }
  std::array<std::int64_t, kPortFields> ports{};
  for (int i = 0; i < kPortFields; ++i) {
    const auto port = parseWhole(texts[static_cast<std::size_t>(i)]);
    // With `more` false the hidden fields were not checked above, yet all are written, so each
    // still has to be a number.
    if (!port) return std::nullopt;
    ports[static_cast<std::size_t>(i)] = *port;
  }
  return ports;
}

}  // namespace norvane::config
