/*
 * Turns raw values into the texts that screens show. Both byte formatters pick a unit through one
 * shared scaling step and differ only in how they round the scaled value. Hot-key texts go from
 * modifier to key code to label, so modifiers and plain keys share a single table, which is built
 * once and then only read. Relative ages and the text for an absent hot key come from the current
 * localization, so they follow the app's language.
 */
#include "app/models/format.h"

#include <QCryptographicHash>
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <map>

#include "app/l10n/app_localizations.h"

namespace norvane {
namespace {

// The amount in the largest unit it reaches, amounts past TB staying in TB.
std::pair<double, std::string_view> scale(double bytes) {
  constexpr auto units = enumValues<TrafficUnit>();
  std::size_t unit = 0;
  // The second condition stops at the last unit, so the index can't run past the array: 2 * 1024^5
  // bytes ends as 2048 TB. The enumerators must be declared in ascending size, since each division
  // moves one place on. Negative amounts never enter the loop and stay in the first unit.
  while (bytes >= 1024 && unit + 1 < units.size()) {
    bytes /= 1024;
    ++unit;
  }
  return {bytes, enumName(units[unit])};
}

constexpr std::int64_t kKeyboardPage = 0x00070000;

const std::map<std::int64_t, std::string>& keyLabels() {
  // Built on the first call by the lambda; later calls return a reference to the same unchanging
  // map.
  static const std::map<std::int64_t, std::string> labels = [] {
    std::map<std::int64_t, std::string> m;
    // 26 consecutive codes: 0x04 gives A, 0x04 + 25 = 0x1D gives Z.
    for (int i = 0; i < 26; ++i) m[kKeyboardPage + 0x04 + i] = std::string(1, static_cast<char>('A' + i));
    // Digits run 1 to 9 from 0x1E to 0x26, and 0 follows 9 at 0x27, so it needs its own entry.
    for (int i = 0; i < 9; ++i) m[kKeyboardPage + 0x1E + i] = std::string(1, static_cast<char>('1' + i));
    m[kKeyboardPage + 0x27] = "0";
    const std::pair<int, const char*> named[] = {
        {0x28, "ENTER"},  {0x29, "ESCAPE"}, {0x2A, "BACKSPACE"}, {0x2B, "TAB"},      {0x2C, "SPACE"},    {0x2D, "-"},
        {0x2E, "="},      {0x2F, "["},      {0x30, "]"},         {0x31, "\\"},       {0x33, ";"},        {0x34, "\""},
        {0x35, "`"},      {0x36, ","},      {0x37, "."},         {0x38, "/"},        {0x39, "CAPSLOCK"}, {0x4A, "HOME"},
        {0x4B, "PAGEUP"}, {0x4C, "DELETE"}, {0x4D, "END"},       {0x4E, "PAGEDOWN"}, {0x4F, "→"},        {0x50, "←"},
        {0x51, "↓"},      {0x52, "↑"},      {0xE0, "CTRL"},      {0xE1, "SHIFT"},    {0xE2, "ALT"},      {0xE3, "⌘"},
        {0xE4, "CTRL"},   {0xE5, "SHIFT"},  {0xE6, "ALT"},       {0xE7, "⌘"},
    };
    for (const auto& [usage, label] : named) m[kKeyboardPage + usage] = label;
    // F1 sits at 0x3A and F12 at 0x45; higher function keys are not in the table.
    for (int i = 0; i < 12; ++i) m[kKeyboardPage + 0x3A + i] = "F" + std::to_string(i + 1);
    m[0x00000012] = "FN";  // the Fn key has no keyboard-page usage
    return m;
  }();
  return labels;
}

// The first physical key each modifier stands for.
std::int64_t modifierKey(KeyboardModifier modifier) {
  switch (modifier) {
    case KeyboardModifier::alt:
      return kKeyboardPage + 0xE2;
    case KeyboardModifier::capsLock:
      return kKeyboardPage + 0x39;
    case KeyboardModifier::control:
      return kKeyboardPage + 0xE0;
    case KeyboardModifier::fn:
      return 0x00000012;
    case KeyboardModifier::meta:
      return kKeyboardPage + 0xE3;
    case KeyboardModifier::shift:
      return kKeyboardPage + 0xE1;
  }
  // Reached only for a value outside the enumerators; 0 is not in the table, so its label becomes
  // "Unknown".
  return 0;
}

}  // namespace

std::string fixed(double value) {
  // Halves round away from zero on the decimal value, as a person reads it.
  const double tenths = std::floor(std::abs(value) * 10 + 0.5);
  // The number is split from its count of tenths: 1.25 gives 13 tenths, so whole 1 and digit 3,
  // while 99.96 gives 1000 and carries to 100.
  const long long whole = static_cast<long long>(tenths) / 10;
  const long long digit = static_cast<long long>(tenths) % 10;
  // The sign was dropped by abs and is put back here, except when everything rounded away: -0.04
  // gives "0", not "-0".
  std::string out = (value < 0 && tenths != 0 ? "-" : "") + std::to_string(whole);
  if (digit != 0) out += "." + std::to_string(digit);
  return out;
}

TrafficShow traffic(double bytes) {
  const auto [value, unit] = scale(bytes);
  return TrafficShow{fixed(value), std::string(unit)};
}

TrafficShow shortTraffic(double bytes) {
  // The unit is settled before rounding, so 1023.96 GB shows as 1024 GB and does not move up to 1
  // TB.
  const auto [value, unit] = scale(bytes);
  return TrafficShow{std::to_string(static_cast<long long>(std::floor(value + 0.5))), " " + std::string(unit)};
}

std::string showDate(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

std::string showFullDate(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

bool isBeforeNow(const QDateTime& time) { return time < QDateTime::currentDateTime(); }

std::string lastUpdateTimeDesc(const QDateTime& time, const QDateTime& now) {
  // Negative when the time lies after now; every threshold below then fails and the text is "just
  // now".
  const qint64 ms = time.msecsTo(now);
  const long long days = ms / 86400000;
  const long long hours = ms / 3600000;
  const long long minutes = ms / 60000;
  const auto texts = AppLocalizations::current();
  // Clamps before narrowing to the int passed to the translations; only positive counts reach it.
  const auto count = [](long long n) { return static_cast<int>(std::min<long long>(n, INT_MAX)); };
  // Tests run from the largest unit down, with months of 30 days and years of 365: 364 days gives
  // 12 months, 365 gives 1 year.
  if (days > 364) return texts->yearsAgo(count(days / 365)).toStdString();
  if (days >= 30) return texts->monthsAgo(count(days / 30)).toStdString();
  if (days >= 1) return texts->daysAgo(count(days)).toStdString();
  if (hours >= 1) return texts->hoursAgo(count(hours)).toStdString();
  if (minutes < 1) return texts->justNow().toStdString();
  return texts->minutesAgo(count(minutes)).toStdString();
}

std::string toMd5(std::string_view text) {
  return QCryptographicHash::hash(QByteArray(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

bool isUrl(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("ftp://");
}

bool isSvg(std::string_view text) { return text.ends_with(".svg"); }

std::optional<QByteArray> getBase64(std::string_view text) {
  constexpr std::string_view kMarker = "base64,";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view payload = text.substr(at + kMarker.size());
  // Without a line break find_first_of returns npos, and substr then keeps the whole rest.
  payload = payload.substr(0, payload.find_first_of("\r\n"));
  if (payload.empty()) return std::nullopt;
  // The abort option makes a stray character fail the decoding; by default Qt skips such
  // characters and returns whatever is left.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::string keyLabel(std::int64_t usbHidUsage) {
  const auto& labels = keyLabels();
  auto it = labels.find(usbHidUsage);
  return it == labels.end() ? "Unknown" : it->second;
}

std::string hotKeyLabel(const std::set<KeyboardModifier>& modifiers, std::optional<std::int64_t> key) {
  if (!key) return AppLocalizations::current()->noHotKey().toStdString();
  std::string out;
  // The set iterates in enumerator order, so the label does not depend on the order in which
  // modifiers were pressed or listed.
  for (KeyboardModifier modifier : modifiers) {
    if (!out.empty()) out += ' ';
    out += keyLabel(modifierKey(modifier));
  }
  return out + "+" + keyLabel(*key);
}

}  // namespace norvane
