// The basic engine settings as the page shows them (`EngineSettings` in
// QML): each value read from the app state, each write a copy of its record
// with that one field changed, and the messages of the page's checks.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <vector>

#include "app/providers/container.h"

namespace norvane::config {

class EngineSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(QString logLevel READ logLevel WRITE setLogLevel NOTIFY changed)
  Q_PROPERTY(QStringList logLevels READ logLevels CONSTANT)
  Q_PROPERTY(QString keepAliveInterval READ keepAliveInterval NOTIFY changed)
  Q_PROPERTY(QString testUrl READ testUrl NOTIFY changed)
  Q_PROPERTY(QString defaultTestUrl READ defaultTestUrl CONSTANT)
  // Mixed, HTTP, SOCKS, redir and tproxy port, as decimal texts.
  Q_PROPERTY(QStringList ports READ ports NOTIFY changed)
  // [{key, value}, …] in the record's order.
  Q_PROPERTY(QVariantList hosts READ hosts NOTIFY changed)
  Q_PROPERTY(bool ipv6 READ ipv6 WRITE setIpv6 NOTIFY changed)
  Q_PROPERTY(bool allowLan READ allowLan WRITE setAllowLan NOTIFY changed)
  Q_PROPERTY(bool unifiedDelay READ unifiedDelay WRITE setUnifiedDelay NOTIFY changed)
  Q_PROPERTY(bool appendSystemDns READ appendSystemDns WRITE setAppendSystemDns NOTIFY changed)
  Q_PROPERTY(bool findProcess READ findProcess WRITE setFindProcess NOTIFY changed)
  Q_PROPERTY(bool tcpConcurrent READ tcpConcurrent WRITE setTcpConcurrent NOTIFY changed)
  Q_PROPERTY(bool geodataLowMemory READ geodataLowMemory WRITE setGeodataLowMemory NOTIFY changed)
  Q_PROPERTY(bool externalController READ externalController WRITE setExternalController NOTIFY changed)
  // Titles that stay as they are in every language.
  Q_PROPERTY(QString hostsTitle READ hostsTitle CONSTANT)
  Q_PROPERTY(QString ipv6Title READ ipv6Title CONSTANT)

 public:
  explicit EngineSettings(QObject* parent = nullptr);
  EngineSettings(ProviderContainer& container, QObject* parent);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();

  QString logLevel() const;
  void setLogLevel(const QString& level);
  QStringList logLevels() const;
  QString keepAliveInterval() const;
  QString testUrl() const;
  QString defaultTestUrl() const;
  QStringList ports() const;
  QVariantList hosts() const;
  bool ipv6() const;
  void setIpv6(bool on);
  bool allowLan() const;
  void setAllowLan(bool on);
  bool unifiedDelay() const;
  void setUnifiedDelay(bool on);
  bool appendSystemDns() const;
  void setAppendSystemDns(bool on);
  bool findProcess() const;
  void setFindProcess(bool on);
  bool tcpConcurrent() const;
  void setTcpConcurrent(bool on);
  bool geodataLowMemory() const;
  void setGeodataLowMemory(bool on);
  bool externalController() const;
  void setExternalController(bool on);
  QString hostsTitle() const { return QStringLiteral("Hosts"); }
  QString ipv6Title() const { return QStringLiteral("IPv6"); }

  // The check's message for a text, "" when it passes.
  Q_INVOKABLE QString intervalError(const QString& text) const;
  Q_INVOKABLE QString testUrlError(const QString& text) const;
  // The message under port field `index` of the five `texts`.
  Q_INVOKABLE QString portError(const QStringList& texts, int index) const;

  // Writes the text when it passes its check; answers whether it did.
  Q_INVOKABLE bool writeKeepAliveInterval(const QString& text);
  Q_INVOKABLE bool writeTestUrl(const QString& text);
  // Writes all five ports when the shown fields pass and every text is a
  // whole number; answers whether it did.
  Q_INVOKABLE bool writePorts(const QStringList& texts, bool more);
  // Mixed port back to its default, the other listeners off.
  Q_INVOKABLE void resetPorts();
  // The hosts page's answer: [{key, value}, …].
  Q_INVOKABLE void writeHosts(const QVariantList& entries);

 signals:
  void changed();

 private:
  ProviderContainer& container_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::config
