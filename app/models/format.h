// Formatting shared by the screens: byte amounts, one-decimal numbers, date
// texts and relative ages, small text tests, and the labels of hot keys.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/enum/enums.h"
#include "app/models/record.h"

namespace norvane {

// A formatted amount: its value text and its unit text.
struct TrafficShow {
  std::string value;
  std::string unit;

  // The value immediately followed by the unit ("1.5KB").
  std::string show() const { return value + unit; }
  bool operator==(const TrafficShow&) const = default;
};
NORVANE_RECORD(TrafficShow, value, unit)

// One digit after the point, then trailing zeros and a trailing point removed
// (1.0 → "1", 1.25 → "1.3", 0.04 → "0").
std::string fixed(double value);
// Bytes in B, KB, MB, GB or TB (each 1024 times the one before), value by fixed().
TrafficShow traffic(double bytes);
// The same division, the value rounded to a whole number (halves upward) and
// the unit preceded by a blank (1536 → "2", " KB").
TrafficShow shortTraffic(double bytes);

// Local-time texts: "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS".
std::string showDate(const QDateTime& time);
std::string showFullDate(const QDateTime& time);
bool isBeforeNow(const QDateTime& time);
// How long ago `time` was: "Just now", "5 minutes ago", "1 hour ago", … "2 years ago".
std::string lastUpdateTimeDesc(const QDateTime& time, const QDateTime& now = QDateTime::currentDateTime());

std::string toMd5(std::string_view text);
bool isUrl(std::string_view text);  // starts with http://, https:// or ftp:// (case counts)
bool isSvg(std::string_view text);  // ends with ".svg" (case counts)
// The bytes after the first "base64," up to the end of that line; none when
// missing, empty or not valid Base64.
std::optional<QByteArray> getBase64(std::string_view text);

// Label of a physical key given as its USB HID usage (usage page << 16 | id);
// "Unknown" for keys outside the table.
std::string keyLabel(std::int64_t usbHidUsage);
// "CTRL SHIFT+A": the modifiers' labels, "+", the key's label; the translated "no hotkey" text without a key.
std::string hotKeyLabel(const std::set<KeyboardModifier>& modifiers, std::optional<std::int64_t> key);

}  // namespace norvane
