// Stateless helpers of the app: ids and UUIDs, version comparison, locale
// parsing, download file names, profile-label numbering, the local IP
// address and a few texts.
#pragma once

#include <qcoro/qcorotask.h>

#include <QHostAddress>
#include <QKeySequence>
#include <QList>
#include <QLocale>
#include <QString>
#include <expected>
#include <functional>
#include <optional>

#include "app/common/app_error.h"

namespace norvane {

// What the local-IP choice needs to know of a network interface.
struct NetworkInterfaceInfo {
  QString name;
  QList<QHostAddress> addresses;
};

struct NetworkInterfaceExt {
  // Names that look like the machine's Wi-Fi or main wired link.
  static bool isWifi(const NetworkInterfaceInfo& interface);
  static bool includesIPv4(const NetworkInterfaceInfo& interface);
};

class Utils {
 public:
  // Microseconds since the epoch in decimal, then 8 random letters a-z.
  static QString id();
  // A random version-4 UUID, lower-case 8-4-4-4-12.
  static QString uuidV4();
  // 20 to 200 characters, each an ASCII letter or digit or a CJK ideograph.
  static QString generateRandomString();

  // -1, 0 or 1 as version a is lower than, equal to or higher than b, by
  // major.minor.patch+build; a part that is not a whole number is an error.
  static Outcome<int> compareVersions(const QString& a, const QString& b);

  // "zh", "zh_TW", "zh_Hant_TW"; none for none or for four or more parts.
  static std::optional<QLocale> getLocaleForString(const std::optional<QString>& text);

  // The file name a Content-Disposition value names: filename* (percent-
  // decoded) before filename.
  static std::optional<QString> getFileNameForDisposition(const std::optional<QString>& disposition);

  // name -> name(1), name(7) -> name(8).
  static QString getOverwriteLabel(const QString& label);

  // The address on the machine's main network, or "".
  static QString getLocalIpAddress();
  static QString pickLocalIpAddress(QList<NetworkInterfaceInfo> interfaces);

  // HH:MM:SS of a run time, or H:MM above 99 hours.
  static QString getTimeText(std::optional<qint64> milliseconds);
  static QString getDateStringLast2(qint64 number);

  // "Norvane_<yyyy-MM-dd>.log" for today.
  static QString logFile();

  template <typename T>
  static QCoro::Task<T> handleWatch(std::function<QCoro::Task<T>()> function) {
    co_return co_await function();
  }

  // The in-app shortcut that closes the window.
  static QKeySequence controlSingleActivator();
};

}  // namespace norvane
