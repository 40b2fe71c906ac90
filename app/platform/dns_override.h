// Pointing the system's DNS at a built-in resolver while a TUN run is under
// way, and putting the user's resolvers back afterwards.
//
// Every form saves the original resolvers once, to a backup file, before its
// first change; a restore puts those back and removes the file, and repair()
// at the next start does the same when a run ended without a restore.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "app/platform/system_proxy.h"
#include "app/system/command_runner.h"

namespace norvane {

// The public resolver the override adds (one address).
inline constexpr const char* kBuiltInDnsAddress = "223.5.5.5";

class DnsOverride {
 public:
  virtual ~DnsOverride() = default;
  // Sets (restore false) or restores (restore true) the system's resolvers.
  virtual QCoro::Task<> updateDns(bool restore) = 0;
  // Puts back resolvers left overridden by a run that did not restore them.
  QCoro::Task<> repair() { co_await updateDns(true); }
};

// macOS: the DNS servers of the network service behind the default route.
class MacOS : public DnsOverride {
 public:
  MacOS(CommandRunner& runner, QString backupPath, QString address = QString::fromLatin1(kBuiltInDnsAddress));

  QCoro::Task<std::optional<QString>> defaultServiceName();
  // Also keeps the list as the saved DNS list.
  QCoro::Task<std::optional<QStringList>> systemDns();
  QCoro::Task<> updateDns(bool restore) override;

  // The interface of "route -n get default".
  static std::optional<QString> parseRouteInterface(const QByteArray& output);
  // The service of `interface` in "-listnetworkserviceorder", whole (a name
  // may hold spaces).
  static std::optional<QString> parseServiceName(const QByteArray& output, const QString& interface);
  static QStringList parseDnsServers(const QByteArray& output);

 private:
  QCoro::Task<> setServers(const QString& service, const QStringList& servers);

  CommandRunner& runner_;
  ProxyBackup backup_;
  QString address_;
  std::optional<QStringList> saved_;
};

// Linux with systemd-resolved: the per-link DNS of the default route's link.
class ResolvedDns : public DnsOverride {
 public:
  ResolvedDns(CommandRunner& runner, QString backupPath, QString address = QString::fromLatin1(kBuiltInDnsAddress));
  QCoro::Task<> updateDns(bool restore) override;

  // The link of "ip -o route show default" ("... dev eth0 ...").
  static std::optional<QString> parseDefaultLink(const QByteArray& output);
  // The servers of "resolvectl dns LINK" ("Link 2 (eth0): 1.1.1.1 ::1").
  static QStringList parseLinkServers(const QByteArray& output);

 private:
  CommandRunner& runner_;
  ProxyBackup backup_;
  QString address_;
};

// Linux without resolved: "/etc/resolv.conf" replaced by a managed copy with
// the built-in address added; the original (file or symbolic link) is kept
// in the backup and put back, unless another program has rewritten the file
// in the meantime.
class ResolvConfDns : public DnsOverride {
 public:
  static constexpr const char* kMarker = "# Managed by Norvane while its DNS override is on";

  ResolvConfDns(QString path, QString backupPath, QString address = QString::fromLatin1(kBuiltInDnsAddress));
  QCoro::Task<> updateDns(bool restore) override;
  // Synchronous forms of the two halves; false when a file could not be
  // written.
  bool set();
  bool restore();

  // The managed text: a marker line, the original, the address appended as
  // the last "nameserver" line (nothing added when it is already listed).
  static QByteArray managedText(const QByteArray& original, const QString& address);

 private:
  QString path_;
  ProxyBackup backup_;
  QString address_;
};

// The form for this system: resolved where it answers, else resolv.conf.
std::unique_ptr<DnsOverride> makeDnsOverride(CommandRunner& runner, const QString& backupPath);

}  // namespace norvane
