#include "app/panel/utils/panel_display_helpers.h"

#include <QUrl>
#include <algorithm>

#include "app/l10n/app_localizations.h"

namespace norvane::panel {
namespace {

QString withUnit(double value, const char* unit) {
  return QString::number(value, 'f', 2) + QLatin1Char(' ') + QLatin1String(unit);
}

// A leading marker and the blanks after it removed.
QString withoutPrefix(QString text, QLatin1String prefix) {
  if (text.startsWith(prefix)) text = text.mid(prefix.size()).trimmed();
  return text;
}

// The argument decoded; the text as given when it is no valid encoding.
QString decodedArgument(const QString& argument) {
  const QByteArray raw = argument.toUtf8();
  const QByteArray decoded = QByteArray::fromPercentEncoding(raw);
  const QString text = QString::fromUtf8(decoded);
  // Invalid UTF-8 turns into replacement characters: keep the original.
  if (text.contains(QChar::ReplacementCharacter) && !argument.contains(QChar::ReplacementCharacter)) return argument;
  return text;
}

}  // namespace

QString formatPanelTraffic(std::int64_t bytes) {
  constexpr std::int64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (bytes < kKb) return QString::number(bytes) + QStringLiteral(" B");
  if (bytes < kMb) return withUnit(static_cast<double>(bytes) / kKb, "KB");
  if (bytes < kGb) return withUnit(static_cast<double>(bytes) / kMb, "MB");
  return withUnit(static_cast<double>(bytes) / kGb, "GB");
}

QString formatPanelTimestampDate(std::optional<std::int64_t> seconds) {
  if (!seconds) return AppLocalizations::current()->noExpiration();
  return QDateTime::fromMSecsSinceEpoch(*seconds * 1000).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

QString formatPanelError(const std::optional<QString>& error, const std::optional<QString>& fallback) {
  const auto l10n = AppLocalizations::current();
  const QString fallbackText = fallback ? *fallback : l10n->unknown();
  if (!error) return fallbackText;
  QString raw = withoutPrefix(error->trimmed(), QLatin1String("ApiException:"));
  raw = withoutPrefix(raw, QLatin1String("Exception:")).trimmed();

  const qsizetype colon = raw.indexOf(QLatin1Char(':'));
  const QString code = (colon < 0 ? raw : raw.left(colon)).trimmed();
  std::optional<QString> argument;
  if (colon >= 0) {
    const QString rest = raw.mid(colon + 1).trimmed();
    if (!rest.isEmpty()) argument = decodedArgument(rest);
  }
  if (code == QLatin1String("panelOfflineMode")) return l10n->panelOfflineMode();
  if (code == QLatin1String("panelApiUnavailable")) return l10n->panelApiUnavailable();
  if (code == QLatin1String("panelCachedConfigStale"))
    return l10n->panelCachedConfigStale(argument.value_or(QString()));
  if (code == QLatin1String("panelConfigNotReady")) return l10n->panelConfigNotReady();
  if (code == QLatin1String("panelSubscribeUrlMissing")) return l10n->panelSubscribeUrlMissing();
  if (code == QLatin1String("panelSubscribeProfileMissingOffline")) return l10n->panelSubscribeProfileMissingOffline();
  if (code == QLatin1String("panelSubscribeProfileUpdateFailed"))
    return l10n->panelSubscribeProfileUpdateFailed(argument.value_or(l10n->unknown()));
  if (code == QLatin1String("panelSubscribeImportFailed")) return l10n->panelSubscribeImportFailed();
  if (code == QLatin1String("giftCardExchangeDisabled")) return l10n->giftCardExchangeDisabled();
  return raw.isEmpty() ? fallbackText : raw;
}

std::vector<int> carouselPrefetchIndexes(int index, int count) {
  std::vector<int> indexes;
  for (int step = 0; step < std::min(count, 3); ++step) indexes.push_back(((index + step) % count + count) % count);
  return indexes;
}

}  // namespace norvane::panel
