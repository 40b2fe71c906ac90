// The state behind the landing-proxy screens: the list as the store has it
// (loading, load error, one change at a time), the changes the list makes
// (enable, disable, save, delete) with the engine told afterwards, and the
// editor's checks and the item it saves.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

#include "app/models/landing_proxy.h"

namespace norvane::panel {
class LandingProxyService;
}

namespace norvane::tools {

class LandingProxyList : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // One map per item in store order: id, name, scheme, host, port,
  // username, password, displayName, summary ("SOCKS5 · host:port"), active.
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString loadError READ loadError NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)

 public:
  // What a change is followed by: the engine set up again from the profile.
  using ApplyRuntime = std::function<void()>;

  explicit LandingProxyList(QObject* parent = nullptr);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();

  // The store and the follow-up every list made from now on uses (the
  // app's store and the controller's debounced apply unless set).
  static void setEnvironment(panel::LandingProxyService* service, ApplyRuntime apply);
  // The app's follow-up: forget the last set-up, then, with a current
  // profile and a controller, its debounced silent apply.
  static void applyThroughController();

  QVariantList items() const;
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  QString loadError() const { return loadError_; }
  bool failed() const { return failed_; }

  Q_INVOKABLE void refresh(bool force);
  // Enables the item, or disables it when it is the enabled one.
  Q_INVOKABLE void toggle(const QString& id);
  Q_INVOKABLE void save(const QVariantMap& item);
  Q_INVOKABLE void remove(const QString& id);

  static QVariantMap toMap(const LandingProxyItem& item, bool active);
  static LandingProxyItem fromMap(const QVariantMap& map);

 signals:
  void changed();
  // A change failed: its text, for a transient notice.
  void failure(const QString& text);

 private:
  using Mutation = std::function<QCoro::Task<std::expected<LandingProxyStore, QString>>(panel::LandingProxyService&)>;
  void applyStoreMutation(Mutation mutation);
  QCoro::Task<> runMutation(Mutation mutation);
  QCoro::Task<> load(bool force);

  panel::LandingProxyService& service_;
  ApplyRuntime apply_;
  LandingProxyStore store_;
  bool loading_ = true;
  bool busy_ = false;
  bool failed_ = false;
  QString loadError_;
};

// The landing-proxy editor's rules, for QML.
class LandingProxyForm : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The editor's checks: "" when fine, "empty" or "range".
  Q_INVOKABLE QString hostProblem(const QString& text) const;
  Q_INVOKABLE QString portProblem(const QString& text) const;
  // The item the editor closes with: the edited id or a new one, the
  // trimmed fields, the password as typed.
  Q_INVOKABLE QVariantMap editedItem(const QString& id, const QString& name, const QString& scheme, const QString& host,
                                     const QString& port, const QString& username, const QString& password) const;
  // The three schemes the editor offers, in order, as the list shows them
  // (in capitals), and the place of one.
  Q_INVOKABLE QStringList schemeLabels() const;
  Q_INVOKABLE int schemeIndex(const QString& scheme) const;
  Q_INVOKABLE QString schemeAt(int index) const;
};

}  // namespace norvane::tools
