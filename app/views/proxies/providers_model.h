// The providers view's rows and operations (`ProvidersModel` in QML): the
// running configuration's proxy and rule providers as the app state holds
// them, each refreshed from its source or loaded from a picked file through
// the core, and all of them refreshed at once with the failures listed in
// one dialog.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <string>
#include <vector>

#include "app/common/task_scope.h"
#include "app/core/channel_records.h"
#include "app/providers/container.h"

namespace norvane::proxies {

// The line under a provider's name: its age, then "  ·  <count> entries"
// when it holds any; "" for a provider never loaded (updated at the epoch).
QString providerDesc(const ExternalProvider& provider, const QString& entriesText,
                     const QDateTime& now = QDateTime::currentDateTime());

class ProvidersModel : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // [{name, desc, subscriptionInfo, canSync, isUpdating}, …] in list order.
  Q_PROPERTY(QVariantList proxyProviders READ proxyProviders NOTIFY changed)
  Q_PROPERTY(QVariantList ruleProviders READ ruleProviders NOTIFY changed)
  // The text after a provider's count (" entries").
  Q_PROPERTY(QString entriesText MEMBER entriesText_ NOTIFY changed)

 public:
  explicit ProvidersModel(QObject* parent = nullptr);
  ProvidersModel(ProviderContainer& container, QObject* parent);

  QVariantList proxyProviders() const { return rowsOf("Proxy"); }
  QVariantList ruleProviders() const { return rowsOf("Rule"); }

  // Every provider refreshed at once; the failures in one dialog.
  QCoro::Task<> syncAllAsync();
  // One provider loaded from its URL again (only an "HTTP" provider).
  QCoro::Task<> syncAsync(std::string name);
  // One provider loaded from a picked file, written to its path first.
  QCoro::Task<> uploadAsync(std::string name);
  Q_INVOKABLE void syncAll();
  Q_INVOKABLE void sync(const QString& name);
  Q_INVOKABLE void upload(const QString& name);

 signals:
  void changed();

 private:
  QVariantList rowsOf(const std::string& type) const;
  std::optional<ExternalProvider> find(const std::string& name) const;
  QCoro::Task<> refreshOne(ExternalProvider provider, std::shared_ptr<QString> failures);

  ProviderContainer& container_;
  QString entriesText_;
  std::vector<Subscription> subscriptions_;
  // The page's syncs and uploads; they end with the model.
  TaskScope tasks_;
};

}  // namespace norvane::proxies
