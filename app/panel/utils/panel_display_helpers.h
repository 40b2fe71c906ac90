// The panel's raw values as the screens show them: traffic sizes, expiry
// dates and the user text of a panel error (the panel's own message, or the
// translated text of the client's error codes).
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace norvane::panel {

// "512 B", "1.50 KB", "1.00 MB", "5120.00 GB" (no larger unit).
QString formatPanelTraffic(std::int64_t bytes);
// A timestamp in seconds as the local date "yyyy-MM-dd"; "No Expiration"
// for none.
QString formatPanelTimestampDate(std::optional<std::int64_t> seconds);
// The user text of a failure's text: a known error code (optionally
// ":" and its URI-encoded argument) becomes its message; any other text is
// shown as it stands; empty gives `fallback` ("Unknown" when none).
QString formatPanelError(const std::optional<QString>& error, const std::optional<QString>& fallback = std::nullopt);

// Money: cents divided by 100 with two decimals ("12.50"); an amount with
// its symbol right before it and `fractionDigits` decimals ("¥12.50",
// "¥-1.00"); no thousands separators.
QString formatPanelCentsValue(double cents);
QString formatPanelCurrency(double amount, int fractionDigits = 2, const QString& symbol = QString::fromUtf8("¥"));
QString formatPanelCents(double cents, const QString& symbol = QString::fromUtf8("¥"));
// A panel time (seconds) as local time in `pattern` ("yyyy-MM-dd HH:mm:ss"…).
QString formatPanelDate(std::int64_t seconds, const QString& pattern = QStringLiteral("yyyy-MM-dd"));
// An order's period key, status and type as the user reads them; an
// unknown period shows the key itself, none the fallback; an unknown type
// the empty text.
QString panelOrderPeriodText(const std::optional<QString>& period, const QString& fallback = {});
QString panelOrderStatusText(int status);
QString panelOrderTypeText(std::optional<int> type);
// Plan-card columns for the width: 1 below 680 (or not finite), else one
// per 380, between 2 and 4.
int planGridColumnCount(double width);

// The carousel's pictures to have at hand when `index` shows: it and the
// next two, wrapping, at most `count` of them (none for an empty carousel).
std::vector<int> carouselPrefetchIndexes(int index, int count);

}  // namespace norvane::panel
