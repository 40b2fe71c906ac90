/*
 * Stateless helpers for identifiers, version and locale parsing, file names, the local address and
 * display text. Parsing of versions reports bad input as an error value, while the locale and
 * header lookups answer nullopt when they find nothing usable. The address lookup is split in two:
 * one method reads the system's interfaces, the other ranks a given list, so the choice can be
 * made on any list.
 */
#include "app/common/utils.h"

#include <QDate>
#include <QHash>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <chrono>

#include "app/common/app_error.h"

namespace norvane {
namespace {

constexpr QLatin1StringView kAsciiChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
constexpr char16_t kFirstIdeograph = 0x4E00;
constexpr char16_t kLastIdeograph = 0x9FA5;

// Parameters of a header value "type; a=b; c=\"d\"", names in lower case.
QHash<QString, QString> headerParameters(const QString& value) {
  QHash<QString, QString> parameters;
  qsizetype i = value.indexOf(u';');
  // Without a ';' there is only the type, as in "attachment".
  if (i < 0) return parameters;
  const qsizetype n = value.size();
  while (i < n) {
    // Each pass starts on a ';': the scans below stop at the next one or at the end.
    ++i;  // past ';'
    while (i < n && value[i].isSpace()) ++i;
    const qsizetype nameStart = i;
    while (i < n && value[i] != u'=' && value[i] != u';') ++i;
    const QString name = value.mid(nameStart, i - nameStart).trimmed().toLower();
    QString parameter;
    if (i < n && value[i] == u'=') {
      ++i;
      while (i < n && value[i].isSpace()) ++i;
      if (i < n && value[i] == u'"') {
        // Inside quotes a ';' is plain text, and a backslash takes the next character as it
        // stands: "a\"b;c" gives a"b;c.
        for (++i; i < n && value[i] != u'"'; ++i) {
          if (value[i] == u'\\' && i + 1 < n) ++i;
          parameter.append(value[i]);
        }
        while (i < n && value[i] != u';') ++i;
      } else {
        const qsizetype start = i;
        while (i < n && value[i] != u';') ++i;
        parameter = value.mid(start, i - start).trimmed();
      }
    }
    // The first of two equal names wins. A name without '=' is stored with an empty value.
    if (!name.isEmpty() && !parameters.contains(name)) parameters.insert(name, parameter);
  }
  return parameters;
}

Outcome<qint64> wholeNumber(const QString& text, const QString& version) {
  bool ok = false;
  const qint64 number = text.toLongLong(&ok);
  // Empty text fails too, so "1..2" and "1.2+" are errors. The message quotes the full version,
  // not just the bad part.
  if (!ok) return std::unexpected(QStringLiteral("Invalid version number: %1").arg(version));
  return number;
}

// major, minor, patch, build of "1.2.3+4"; missing parts are 0.
Outcome<std::array<qint64, 4>> versionParts(const QString& version) {
  const qsizetype plus = version.indexOf(u'+');
  const QStringList numbers = version.left(plus < 0 ? version.size() : plus).split(u'.');
  std::array<qint64, 4> parts{};
  // Parts after the third dot-separated one are neither read nor checked.
  for (int k = 0; k < 3 && k < numbers.size(); ++k) {
    auto number = wholeNumber(numbers[k], version);
    if (!number) return std::unexpected(number.error());
    parts[k] = *number;
  }
  if (plus >= 0) {
    auto build = wholeNumber(version.mid(plus + 1), version);
    if (!build) return std::unexpected(build.error());
    parts[3] = *build;
  }
  return parts;
}

}  // namespace

bool NetworkInterfaceExt::isWifi(const NetworkInterfaceInfo& interface) {
  const QString name = interface.name.toLower();
  // The short names must match whole, so "en05" does not count, while "wlan" may stand anywhere in
  // the name.
  return name.contains(u"wlan") || name.contains(u"wi-fi") || name == u"en0" || name == u"eth0";
}

bool NetworkInterfaceExt::includesIPv4(const NetworkInterfaceInfo& interface) {
  return std::ranges::any_of(interface.addresses,
                             [](const QHostAddress& a) { return a.protocol() == QAbstractSocket::IPv4Protocol; });
}

QString Utils::id() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  QString text = QString::number(micros.count());
  auto* random = QRandomGenerator::global();
  // The random letters tell apart ids made in the same microsecond.
  for (int k = 0; k < 8; ++k) text.append(QChar(u'a' + random->bounded(26)));
  return text;
}

QString Utils::uuidV4() {
  std::array<quint32, 4> words;
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  std::array<unsigned char, 16> bytes;
  std::memcpy(bytes.data(), words.data(), bytes.size());
  // Marks the bytes as a version 4 UUID: byte 6 gets the high digit 4 (0xAB becomes 0x4B) and byte
  // 8 the top bits 10 (0xFF becomes 0xBF). The other 122 bits stay random.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  const QByteArray hex = QByteArray(reinterpret_cast<const char*>(bytes.data()), bytes.size()).toHex();
  const QString h = QString::fromLatin1(hex);
  return h.mid(0, 8) + u'-' + h.mid(8, 4) + u'-' + h.mid(12, 4) + u'-' + h.mid(16, 4) + u'-' + h.mid(20, 12);
}

QString Utils::generateRandomString() {
  auto* random = QRandomGenerator::global();
  // bounded(181) gives 0 to 180, so the length is 20 to 200.
  const int length = 20 + random->bounded(181);
  QString text;
  text.reserve(length);
  for (int k = 0; k < length; ++k) {
    // The kind is drawn first, so both kinds are equally likely although there are far more
    // ideographs than ASCII characters.
    if (random->bounded(2) == 0) {
      text.append(QChar(kAsciiChars[random->bounded(static_cast<int>(kAsciiChars.size()))]));
    } else {
      text.append(QChar(char16_t(kFirstIdeograph + random->bounded(kLastIdeograph - kFirstIdeograph + 1))));
    }
  }
  return text;
}

// Both texts are parsed before anything is compared, so an invalid one is an error whatever the
// other holds. The first differing part decides, as a number: "1.10.0" is above "1.9.9". "1.2"
// equals "1.2.0+0".
Outcome<int> Utils::compareVersions(const QString& a, const QString& b) {
  const auto left = versionParts(a);
  if (!left) return std::unexpected(left.error());
  const auto right = versionParts(b);
  if (!right) return std::unexpected(right.error());
  for (std::size_t k = 0; k < 4; ++k) {
    if ((*left)[k] != (*right)[k]) return (*left)[k] < (*right)[k] ? -1 : 1;
  }
  return 0;
}

std::optional<QLocale> Utils::getLocaleForString(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  // split gives at least one part, so parts[0] exists even for empty text. With three parts the
  // script is in the middle, as in "zh_Hant_TW"; more than three give no locale.
  const QStringList parts = text->split(u'_');
  const QLocale::Language language = QLocale::codeToLanguage(parts[0]);
  switch (parts.size()) {
    case 1:
      return QLocale(language);
    case 2:
      return QLocale(language, QLocale::codeToTerritory(parts[1]));
    case 3:
      return QLocale(language, QLocale::codeToScript(parts[1]), QLocale::codeToTerritory(parts[2]));
    default:
      return std::nullopt;
  }
}

std::optional<QString> Utils::getFileNameForDisposition(const std::optional<QString>& disposition) {
  if (!disposition) return std::nullopt;
  const QHash<QString, QString> parameters = headerParameters(*disposition);
  // The extended form is preferred: UTF-8''a%20b.txt gives "a b.txt". A value without '' falls
  // through to the plain name.
  if (const auto extended = parameters.find(QStringLiteral("filename*")); extended != parameters.end()) {
    const qsizetype start = extended->indexOf(u"''");
    if (start >= 0) {
      const qsizetype end = extended->indexOf(u"''", start + 2);
      // A length of -1 takes everything up to the end.
      const QString encoded = extended->mid(start + 2, end < 0 ? -1 : end - start - 2);
      return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded.toUtf8()));
    }
  }
  if (const auto plain = parameters.find(QStringLiteral("filename")); plain != parameters.end()) return *plain;
  return std::nullopt;
}

QString Utils::getOverwriteLabel(const QString& label) {
  static const QRegularExpression trailingNumber(QStringLiteral("\\((\\d+)\\)$"));
  const QRegularExpressionMatch match = trailingNumber.match(label);
  if (!match.hasMatch()) return label + QStringLiteral("(1)");
  // Digits are counted as text so that no count of them can overflow.
  QString number = match.captured(1);
  // Adds one by hand, carrying over trailing nines: "199" becomes "100" in the loop, then its
  // first digit is raised to give "200". For "99" the loop runs off the front and leaves "00", so
  // a 1 is prepended.
  qsizetype k = number.size() - 1;
  for (; k >= 0 && number[k] == u'9'; --k) number[k] = u'0';
  if (k < 0) {
    number.prepend(u'1');
  } else {
    number[k] = QChar(number[k].unicode() + 1);
  }
  return label.left(match.capturedStart(0)) + u'(' + number + u')';
}

QString Utils::pickLocalIpAddress(QList<NetworkInterfaceInfo> interfaces) {
  std::ranges::stable_sort(interfaces, [](const NetworkInterfaceInfo& x, const NetworkInterfaceInfo& y) {
    const auto rank = [](const NetworkInterfaceInfo& i) {
      // false sorts before true, hence the negations. The Wi-Fi test outweighs the IPv4 one, and
      // the stable sort keeps the given order among equals.
      return std::pair(!NetworkInterfaceExt::isWifi(i), !NetworkInterfaceExt::includesIPv4(i));
    };
    return rank(x) < rank(y);
  });
  for (const NetworkInterfaceInfo& interface : interfaces) {
    // A Wi-Fi interface without addresses still ranks above a wired one that has some, so it has
    // to be passed over here.
    if (interface.addresses.isEmpty()) continue;
    const auto ipv4 = std::ranges::find_if(
        interface.addresses, [](const QHostAddress& a) { return a.protocol() == QAbstractSocket::IPv4Protocol; });
    return (ipv4 != interface.addresses.end() ? *ipv4 : interface.addresses.first()).toString();
  }
  return {};
}

QString Utils::getLocalIpAddress() {
  QList<NetworkInterfaceInfo> interfaces;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    if (!interface.flags().testFlag(QNetworkInterface::IsUp)) continue;
    NetworkInterfaceInfo info{interface.name(), {}};
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
      const QHostAddress address = entry.ip();
      // Neither kind serves to reach this machine from the wider network. An interface left with
      // no address is still listed, and pickLocalIpAddress skips it.
      if (address.isLoopback() || address.isLinkLocal()) continue;
      info.addresses.append(address);
    }
    interfaces.append(std::move(info));
  }
  return pickLocalIpAddress(std::move(interfaces));
}

// 7 gives "07" and 12 gives "12", but 123 would give "23", which is why getTimeText treats hours
// above 99 apart.
QString Utils::getDateStringLast2(qint64 number) { return (QStringLiteral("0") + QString::number(number)).right(2); }

QString Utils::getTimeText(std::optional<qint64> milliseconds) {
  if (!milliseconds || *milliseconds <= 0) return QStringLiteral("00:00:00");
  const qint64 seconds = *milliseconds / 1000;
  const qint64 hours = seconds / 3600;
  // 3,725,000 ms are 3725 s: 1 hour, 62 % 60 = 2 minutes and 5 seconds, shown as "01:02:05".
  const qint64 minutes = seconds / 60 % 60;
  // Here the seconds are left out: 100 hours read "100:00".
  if (hours > 99) return QString::number(hours) + u':' + getDateStringLast2(minutes);
  return getDateStringLast2(hours) + u':' + getDateStringLast2(minutes) + u':' + getDateStringLast2(seconds % 60);
}

QString Utils::logFile() {
  // The date is the local one, so the name changes at local midnight.
  return QStringLiteral("Norvane_") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".log");
}

QKeySequence Utils::controlSingleActivator() {
  // Qt's Ctrl is the Command key on macOS.
  return QKeySequence(Qt::CTRL | Qt::Key_W);
}

}  // namespace norvane
