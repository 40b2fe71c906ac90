// The state container as QML sees it (`import Norvane.State`, singleton
// `AppStore`): properties over the notifiers and selectors the screens bind
// to, each with a change signal fed by the container, and setters that go
// through the notifiers (so the mirror and every listener run as for C++).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QVariant>
#include <vector>

#include "app/providers/container.h"

class QQmlEngine;
class QJSEngine;

namespace norvane {

// The process-wide container over GlobalState::instance().
ProviderContainer& appContainer();

class AppStore : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(bool isInit READ isInit NOTIFY isInitChanged)
  Q_PROPERTY(QString coreStatus READ coreStatus NOTIFY coreStatusChanged)
  Q_PROPERTY(bool isStart READ isStart NOTIFY isStartChanged)
  Q_PROPERTY(QVariant runTime READ runTime NOTIFY runTimeChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString pageLabel READ pageLabel WRITE setPageLabel NOTIFY pageLabelChanged)
  Q_PROPERTY(QSizeF viewSize READ viewSize WRITE setViewSize NOTIFY viewSizeChanged)
  Q_PROPERTY(double sideWidth READ sideWidth WRITE setSideWidth NOTIFY sideWidthChanged)
  Q_PROPERTY(double contentWidth READ contentWidth NOTIFY contentWidthChanged)
  Q_PROPERTY(QString viewMode READ viewMode NOTIFY viewModeChanged)
  Q_PROPERTY(QVariant localIp READ localIp NOTIFY localIpChanged)
  Q_PROPERTY(QString proxiesQuery READ proxiesQuery WRITE setProxiesQuery NOTIFY proxiesQueryChanged)
  Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
  Q_PROPERTY(bool overrideDns READ overrideDns WRITE setOverrideDns NOTIFY overrideDnsChanged)
  Q_PROPERTY(QString testUrl READ testUrl WRITE setTestUrl NOTIFY testUrlChanged)
  Q_PROPERTY(QVariant currentProfileId READ currentProfileId WRITE setCurrentProfileId NOTIFY currentProfileIdChanged)

 public:
  static AppStore* instance();
  static AppStore* create(QQmlEngine*, QJSEngine*);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();

  bool isInit() const;
  QString coreStatus() const;
  bool isStart() const;
  QVariant runTime() const;
  bool loading() const;
  QString pageLabel() const;
  void setPageLabel(const QString& label);
  QSizeF viewSize() const;
  void setViewSize(QSizeF size);
  double sideWidth() const;
  void setSideWidth(double width);
  double contentWidth() const;
  QString viewMode() const;
  QVariant localIp() const;
  QString proxiesQuery() const;
  void setProxiesQuery(const QString& query);
  QString mode() const;
  void setMode(const QString& mode);
  bool overrideDns() const;
  void setOverrideDns(bool on);
  QString testUrl() const;
  void setTestUrl(const QString& url);
  QVariant currentProfileId() const;
  void setCurrentProfileId(const QVariant& id);

 signals:
  void isInitChanged();
  void coreStatusChanged();
  void isStartChanged();
  void runTimeChanged();
  void loadingChanged();
  void pageLabelChanged();
  void viewSizeChanged();
  void sideWidthChanged();
  void contentWidthChanged();
  void viewModeChanged();
  void localIpChanged();
  void proxiesQueryChanged();
  void modeChanged();
  void overrideDnsChanged();
  void testUrlChanged();
  void currentProfileIdChanged();

 private:
  explicit AppStore(ProviderContainer& container);
  template <class P>
  void follow(const P& provider, void (AppStore::*signal)());

  ProviderContainer& container_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane
