// The checks of the engine settings' text fields: whole numbers, the URL
// rule of the test address, and the port form, whose five fields are checked
// together (a port may not repeat another field's).
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>

namespace norvane::config {

enum class FieldFault { none, empty, notNumber, range, conflict, notUrl };

// A whole number, sign allowed, blanks around it ignored.
std::optional<std::int64_t> parseWhole(const QString& text);

// The test address: "http://", "https://" or "ftp://" at the start, in that
// letter case.
bool isUrl(const QString& text);

// The keep-alive interval in seconds: not empty, a whole number the engine
// takes (kIntervalMin to kIntervalMax; it refuses any other set-up).
inline constexpr std::int64_t kIntervalMin = 0;
inline constexpr std::int64_t kIntervalMax = 32767;
FieldFault checkInterval(const QString& text);
// A listen address "host:port" ("[::1]:53" for IPv6): notNumber without a
// whole port after the last colon, range for a port outside 1 to 65535
// (the engine would take the text and then bind nothing).
FieldFault checkListenAddress(const QString& text);
FieldFault checkTestUrl(const QString& text);

// The port form's fields in the dialog's order: mixed, HTTP, SOCKS, redir, tproxy.
inline constexpr int kPortFields = 5;
using PortTexts = std::array<QString, kPortFields>;

// The listeners' defaults; the reset writes them.
inline constexpr std::int64_t kDefaultMixedPort = 7990;

// One field's check: not empty, a whole number, 1024 to 49151 (the four
// extra listeners also take 0, which turns them off), and not the port of
// another field (blanks around the texts ignored; two listeners that are
// off do not clash).
FieldFault checkPortField(const PortTexts& texts, int index);

// The ports to write when every shown field passes (the mixed field alone
// when `more` is off; the hidden ones are written as they stand) and all
// five texts are whole numbers; none otherwise.
std::optional<std::array<std::int64_t, kPortFields>> portsToWrite(const PortTexts& texts, bool more);

}  // namespace norvane::config
