/*
 * Turns the panel's raw values into text for the account screens: byte counts, times in Unix
 * seconds, amounts in cents, order codes and errors. Two further functions work out the columns of
 * the plan grid and the carousel pages to load ahead. Nothing is kept between calls; localised
 * text comes from AppLocalizations::current() each time. Errors arrive as codes such as those
 * UserNotifier puts in its state, optionally with an argument after a colon, and text that matches
 * no code is shown as it came.
 */
#include "app/panel/utils/panel_display_helpers.h"

#include <QUrl>
#include <algorithm>
#include <cmath>

#include "app/l10n/app_localizations.h"

namespace norvane::panel {
namespace {

// Two decimals with a point, whatever the locale: 1.5 and "KB" give "1.50 KB".
QString withUnit(double value, const char* unit) {
  return QString::number(value, 'f', 2) + QLatin1Char(' ') + QLatin1String(unit);
}

// A leading marker and the blanks after it removed.
QString withoutPrefix(QString text, QLatin1String prefix) {
  // The match is case-sensitive and removes one marker at most; text without it comes back
  // untrimmed.
  if (text.startsWith(prefix)) text = text.mid(prefix.size()).trimmed();
  return text;
}

// The argument decoded; the text as given when it is no valid encoding.
QString decodedArgument(const QString& argument) {
  // Percent encoding stands for bytes, not characters, so the text passes through UTF-8 both ways:
  // "%C3%A9" becomes two bytes and then one letter.
  const QByteArray raw = argument.toUtf8();
  const QByteArray decoded = QByteArray::fromPercentEncoding(raw);
  // "%FF" decodes to a lone byte that is no valid UTF-8, so the caller gets "%FF" back.
  const QString text = QString::fromUtf8(decoded);
  // Invalid UTF-8 turns into replacement characters: keep the original.
  if (text.contains(QChar::ReplacementCharacter) && !argument.contains(QChar::ReplacementCharacter)) return argument;
  return text;
}

}  // namespace

// Units step by 1024: 1023 gives "1023 B" and 1024 gives "1.00 KB". GB is the largest, so two
// terabytes read "2048.00 GB". A negative count falls under the first test and is shown in bytes.
QString formatPanelTraffic(std::int64_t bytes) {
  constexpr std::int64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  if (bytes < kKb) return QString::number(bytes) + QStringLiteral(" B");
  if (bytes < kMb) return withUnit(static_cast<double>(bytes) / kKb, "KB");
  if (bytes < kGb) return withUnit(static_cast<double>(bytes) / kMb, "MB");
  return withUnit(static_cast<double>(bytes) / kGb, "GB");
}

// Only none means no expiry; zero is a real time and gives the date of the epoch. The day is that
// of the local time zone and can differ from the UTC day.
QString formatPanelTimestampDate(std::optional<std::int64_t> seconds) {
  if (!seconds) return AppLocalizations::current()->noExpiration();
  return QDateTime::fromMSecsSinceEpoch(*seconds * 1000).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

// "ApiException: Exception: panelSubscribeProfileUpdateFailed: timed%20out" loses both markers,
// then splits into the code and the argument "timed out". The markers are removed in this order
// because ApiException is the outer one.
QString formatPanelError(const std::optional<QString>& error, const std::optional<QString>& fallback) {
  const auto l10n = AppLocalizations::current();
  const QString fallbackText = fallback ? *fallback : l10n->unknown();
  if (!error) return fallbackText;
  QString raw = withoutPrefix(error->trimmed(), QLatin1String("ApiException:"));
  raw = withoutPrefix(raw, QLatin1String("Exception:")).trimmed();

  // The first colon separates the code, so later ones, as in a URL, stay in the argument.
  const qsizetype colon = raw.indexOf(QLatin1Char(':'));
  const QString code = (colon < 0 ? raw : raw.left(colon)).trimmed();
  std::optional<QString> argument;
  if (colon >= 0) {
    const QString rest = raw.mid(colon + 1).trimmed();
    // An empty argument stays none, so that the message can put its own substitute in place.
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
  if (code == QLatin1String("panelPasswordChangedSignInAgain")) return l10n->panelPasswordChangedSignInAgain();
  // The whole text is shown, not just the part before the colon, and without percent decoding. An
  // error that is empty once its markers are gone gives the fallback.
  return raw.isEmpty() ? fallbackText : raw;
}

// 1999 gives "19.99", without a currency symbol.
QString formatPanelCentsValue(double cents) { return QString::number(cents / 100.0, 'f', 2); }

// The amount is in whole currency units, not cents, and the symbol goes in front without a space.
QString formatPanelCurrency(double amount, int fractionDigits, const QString& symbol) {
  return symbol + QString::number(amount, 'f', fractionDigits);
}

QString formatPanelCents(double cents, const QString& symbol) { return formatPanelCurrency(cents / 100.0, 2, symbol); }

QString formatPanelDate(std::int64_t seconds, const QString& pattern) {
  return QDateTime::fromMSecsSinceEpoch(seconds * 1000).toLocalTime().toString(pattern);
}

// No period gives the fallback, while an unknown one is returned as it is, so a new key still
// shows something.
QString panelOrderPeriodText(const std::optional<QString>& period, const QString& fallback) {
  if (!period) return fallback;
  const auto l10n = AppLocalizations::current();
  // The table holds member functions, not texts, so only the matching entry is looked up.
  const std::pair<const char*, QString (AppLocalizations::*)() const> names[] = {
      {"month_price", &AppLocalizations::monthPrice},        {"quarter_price", &AppLocalizations::quarterPrice},
      {"half_year_price", &AppLocalizations::halfYearPrice}, {"year_price", &AppLocalizations::yearPrice},
      {"two_year_price", &AppLocalizations::twoYearPrice},   {"three_year_price", &AppLocalizations::threeYearPrice},
      {"onetime_price", &AppLocalizations::onetimePrice},    {"reset_price", &AppLocalizations::resetPrice},
      {"deposit", &AppLocalizations::commissionTransfer},
  };
  for (const auto& [key, text] : names)
    if (*period == QLatin1String(key)) return ((*l10n).*text)();
  return *period;
}

QString panelOrderStatusText(int status) {
  const auto l10n = AppLocalizations::current();
  switch (status) {
    case 0:
      return l10n->orderStatus0();
    case 1:
      return l10n->orderStatus1();
    case 2:
      return l10n->orderStatus2();
    case 3:
      return l10n->orderStatus3();
    case 4:
      return l10n->orderStatus4();
    default:
      return l10n->unknown();
  }
}

QString panelOrderTypeText(std::optional<int> type) {
  const auto l10n = AppLocalizations::current();
  // No type counts as 0, which like other unlisted values gives an empty text instead of
  // "unknown".
  switch (type.value_or(0)) {
    case 1:
      return l10n->orderType1();
    case 2:
      return l10n->orderType2();
    case 3:
      return l10n->orderType3();
    default:
      return {};
  }
}

int planGridColumnCount(double width) {
  // An infinite or NaN width has to be caught here, since converting it to int below is undefined.
  if (!std::isfinite(width) || width < 680) return 1;
  // From 680 to 759 the division gives 1 and the lower bound raises it to 2; 1140 gives 3, and
  // from 1520 on it stays at 4.
  return std::clamp(static_cast<int>(std::floor(width / 380)), 2, 4);
}

std::vector<int> carouselPrefetchIndexes(int index, int count) {
  std::vector<int> indexes;
  // Starts at the index itself and wraps round: index 4 of 5 gives 4, 0, 1. Adding count before
  // the second remainder brings a negative index into range, so -1 of 5 starts at 4. With fewer
  // than three pages none repeats, and a count of zero skips the loop and with it the division by
  // zero.
  for (int step = 0; step < std::min(count, 3); ++step) indexes.push_back(((index + step) % count + count) % count);
  return indexes;
}

}  // namespace norvane::panel
