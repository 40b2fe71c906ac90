// The network and DNS settings as their pages show them (`NetworkSettings`
// and `DnsSettings` in QML): every field read from the app state into
// `values`, and each write a copy of its record with that one field changed.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <vector>

#include "app/models/dns.h"
#include "app/providers/container.h"

namespace norvane::config {

// System proxy, bypass list, TUN switch and stack, automatic system DNS.
class NetworkSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // systemProxy, bypassDomain (texts), autoSetSystemDns, tun, stack.
  Q_PROPERTY(QVariantMap values READ values NOTIFY changed)
  Q_PROPERTY(QStringList stacks READ stacks CONSTANT)

 public:
  explicit NetworkSettings(QObject* parent = nullptr);
  NetworkSettings(ProviderContainer& container, QObject* parent);

  QVariantMap values() const;
  QStringList stacks() const;
  // Writes one of the `values` by name; nothing for an absent answer.
  Q_INVOKABLE void write(const QString& name, const QVariant& value);

 signals:
  void changed();

 private:
  ProviderContainer& container_;
  std::vector<Subscription> subscriptions_;
};

// The override switch and the DNS section of the engine overrides.
class DnsSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // overrideDns, then the section's fields under their record names; the
  // fallback filter's as geoip, geoipCode, geosite, ipcidr, domain. Lists
  // are texts; nameserverPolicy is [{key, value}, …].
  Q_PROPERTY(QVariantMap values READ values NOTIFY changed)
  Q_PROPERTY(QStringList modes READ modes CONSTANT)
  // Titles that stay as they are in every language: dns, ipv6, preferH3, geoip, geosite.
  Q_PROPERTY(QVariant fixedTitles READ fixedTitles CONSTANT)

 public:
  explicit DnsSettings(QObject* parent = nullptr);
  DnsSettings(ProviderContainer& container, QObject* parent);

  QVariantMap values() const;
  QStringList modes() const;
  QVariant fixedTitles() const;
  // Writes one of the `values` by name; nothing for an absent answer. A
  // change of the DNS section is written once the engine accepts the
  // section; one it refuses keeps the old value and is told by `refused`.
  Q_INVOKABLE void write(const QString& name, const QVariant& value);
  // The input dialog's message for a value of the text field `name` the
  // engine would take and then fail on (a listen port out of range); empty
  // for a usable one. `write` refuses such a value the same way.
  Q_INVOKABLE QString fieldError(const QString& name, const QString& text) const;
  // Puts the DNS section back to the one a fresh set of overrides carries;
  // every other setting stays.
  Q_INVOKABLE void reset();

 signals:
  void changed();
  // The engine's own message for a refused DNS section, or the page's own
  // for a value it refuses before asking.
  void refused(const QString& message);

 private:
  QCoro::Task<> checkThenStore(Dns dns);
  void store(const Dns& dns);

  ProviderContainer& container_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::config
