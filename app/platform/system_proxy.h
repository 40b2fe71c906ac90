// The system proxy settings of the desktop: pointing the HTTP, HTTPS and SOCKS
// proxies at the engine's mixed port on 127.0.0.1, putting the user's own
// settings back afterwards, and reading whether the proxies point at the port.
//
// Both forms save the user's settings to a backup file before their first
// change and restore from it on stop, so that a stop gives back what the user
// had, and a crash in between is repaired by the next stop (the first stop of
// the next start always runs, see SystemProxyController).
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/system/command_runner.h"

namespace norvane {

class ProxyPlugin {
 public:
  virtual ~ProxyPlugin() = default;
  // Answers true once every command succeeded.
  virtual QCoro::Task<bool> startProxy(int port, QStringList bypass = {}) = 0;
  // Puts the user's earlier settings back; true when that succeeded.
  virtual QCoro::Task<bool> stopProxy() = 0;
  // Whether the effective settings point at 127.0.0.1:port; none when they
  // cannot be read.
  virtual QCoro::Task<std::optional<bool>> isProxyApplied(int port) = 0;
};

// The saved settings of one proxy form, kept in a JSON file.
class ProxyBackup {
 public:
  explicit ProxyBackup(QString path) : path_(std::move(path)) {}
  bool exists() const;
  std::optional<QJsonObject> read() const;
  bool write(const QJsonObject& saved) const;
  bool remove() const;
  const QString& path() const { return path_; }

 private:
  QString path_;
};

// macOS: every enabled network service through "/usr/sbin/networksetup".
class MacProxy : public ProxyPlugin {
 public:
  MacProxy(CommandRunner& runner, QString backupPath);

  QCoro::Task<bool> startProxy(int port, QStringList bypass = {}) override;
  QCoro::Task<bool> stopProxy() override;
  QCoro::Task<std::optional<bool>> isProxyApplied(int port) override;

  // Service names from "-listallnetworkservices": lines with "*" (the
  // heading and disabled services) dropped.
  static QStringList parseServices(const QByteArray& output);
  // "Enabled", "Server" and "Port" of a "-getwebproxy"-style answer.
  static QJsonObject parseProxyState(const QByteArray& output);
  // Domains of "-getproxybypassdomains"; empty when none are set.
  static QStringList parseBypassDomains(const QByteArray& output);
  // The answer of "scutil --proxy": HTTP and HTTPS both on the port, else SOCKS.
  static bool proxyAppliedIn(const QString& scutilOutput, int port);

 private:
  QCoro::Task<std::optional<QStringList>> services();
  QCoro::Task<bool> runAll(const QList<QStringList>& argumentLists);
  QCoro::Task<std::optional<QJsonObject>> readService(const QString& service);
  QCoro::Task<bool> restoreService(const QString& service, const QJsonObject& saved);

  CommandRunner& runner_;
  ProxyBackup backup_;
};

// Linux desktops: GSettings "org.gnome.system.proxy" through the gsettings
// tool, which GNOME, most other desktops and the browsers read.
class GnomeProxy : public ProxyPlugin {
 public:
  GnomeProxy(CommandRunner& runner, QString backupPath, QString gsettings = QStringLiteral("gsettings"));

  QCoro::Task<bool> startProxy(int port, QStringList bypass = {}) override;
  QCoro::Task<bool> stopProxy() override;
  QCoro::Task<std::optional<bool>> isProxyApplied(int port) override;

  // The user's settings saved at the last start are put back when a backup
  // is left from a run that did not stop; true when there was nothing to do
  // or the repair succeeded.
  QCoro::Task<bool> repair();

  // GVariant text forms, as gsettings reads and writes them.
  static QString quoteString(const QString& text);
  static QString stringArray(const QStringList& items);

 private:
  QCoro::Task<std::optional<QString>> get(const QString& schema, const QString& key);
  QCoro::Task<bool> set(const QString& schema, const QString& key, const QString& value);

  CommandRunner& runner_;
  ProxyBackup backup_;
  QString gsettings_;
};

}  // namespace norvane
