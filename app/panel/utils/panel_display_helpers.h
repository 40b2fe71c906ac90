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

// The carousel's pictures to have at hand when `index` shows: it and the
// next two, wrapping, at most `count` of them (none for an empty carousel).
std::vector<int> carouselPrefetchIndexes(int index, int count);

}  // namespace norvane::panel
