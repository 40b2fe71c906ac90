// The dashboard's view of the app state (`DashboardModel` in QML): run
// status and rates, the switches the tiles and drawer cards show and set,
// the node line, the memory figure, the IP check, and the layout figures of
// dashboard_math.h for the views.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

#include "app/common/debouncer.h"
#include "app/models/view_state.h"
#include "app/providers/container.h"
#include "app/theme/color_scheme.h"

class QQmlEngine;
class QJSEngine;

namespace norvane {

class DetectionState;

class DashboardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  // The app controller the start button hands its debounced request to.
  Q_PROPERTY(QObject* controller READ controller WRITE setController NOTIFY controllerChanged)

  Q_PROPERTY(QString coreStatus READ coreStatus NOTIFY changed)
  Q_PROPERTY(QString version READ version CONSTANT)
  // Words shown as they are in every language.
  Q_PROPERTY(QString versionText READ versionText CONSTANT)
  Q_PROPERTY(QString tunLabel READ tunLabel CONSTANT)
  Q_PROPERTY(QString vpnLabel READ vpnLabel CONSTANT)
  Q_PROPERTY(QString timeoutLabel READ timeoutLabel CONSTANT)
  // What the intranet-IP card shows while the address is re-read.
  Q_PROPERTY(QString loopbackAddress READ loopbackAddress CONSTANT)
  Q_PROPERTY(bool isStart READ isStart NOTIFY changed)
  Q_PROPERTY(QString runTimeText READ runTimeText NOTIFY changed)
  // The start button's rates, the mean of the newest samples (meanRate) as
  // one word per second each ("1.5KB/s"), zero without samples.
  Q_PROPERTY(QString upRate READ upRate NOTIFY changed)
  Q_PROPERTY(QString downRate READ downRate NOTIFY changed)
  Q_PROPERTY(QString speedText READ speedText NOTIFY changed)
  Q_PROPERTY(QVariantList speedPoints READ speedPoints NOTIFY changed)
  // {up, down, upValue, upUnit, downValue, downUnit} of the totals.
  Q_PROPERTY(QVariantMap totalTraffic READ totalTraffic NOTIFY changed)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(bool tunEnable READ tunEnable WRITE setTunEnable NOTIFY changed)
  Q_PROPERTY(bool systemProxy READ systemProxy WRITE setSystemProxy NOTIFY changed)
  Q_PROPERTY(bool vpnEnable READ vpnEnable WRITE setVpnEnable NOTIFY changed)
  Q_PROPERTY(bool bypassMode READ bypassMode NOTIFY changed)
  // Undefined while the address is re-read, "" without a usable one.
  Q_PROPERTY(QVariant localIp READ localIp NOTIFY changed)
  Q_PROPERTY(int rulesCount READ rulesCount NOTIFY changed)
  Q_PROPERTY(int scriptsCount READ scriptsCount NOTIFY changed)
  Q_PROPERTY(QString currentGroupName READ currentGroupName NOTIFY changed)
  Q_PROPERTY(QString selectedProxyName READ selectedProxyName NOTIFY changed)
  Q_PROPERTY(QString proxiesLayout READ proxiesLayout NOTIFY changed)
  // {value, unit} of the app's and the core's memory (the last sample).
  Q_PROPERTY(double memory READ memory NOTIFY memoryChanged)
  // {isLoading, hasResult, ip, flag} of the IP check.
  Q_PROPERTY(QVariantMap detection READ detection NOTIFY detectionChanged)
  // The address of the last successful check, "" without one.
  Q_PROPERTY(QString detectedIp READ detectedIp NOTIFY detectionChanged)

  // The account session's figures; it owns and sets them.
  Q_PROPERTY(bool isExpired READ isExpired WRITE setExpired NOTIFY panelChanged)
  Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY changed)
  Q_PROPERTY(bool offlineMode READ offlineMode WRITE setOfflineMode NOTIFY panelChanged)
  Q_PROPERTY(bool hasOnlineSupport READ hasOnlineSupport WRITE setHasOnlineSupport NOTIFY panelChanged)
  Q_PROPERTY(QStringList campusHosts READ campusHosts WRITE setCampusHosts NOTIFY panelChanged)
  // The landing-proxy store's load: {loading, failed, name} (name "" when none is active).
  // The proxies module's tab view for the node sheet, "" when not built.
  Q_PROPERTY(QString proxiesTabViewSource READ proxiesTabViewSource CONSTANT)
  Q_PROPERTY(QVariantMap landingProxy READ landingProxy WRITE setLandingProxy NOTIFY panelChanged)

 public:
  static DashboardModel* instance();
  static DashboardModel* create(QQmlEngine*, QJSEngine*);
  static void registerQmlTypes();

  QObject* controller() const { return controller_; }
  void setController(QObject* controller);

  QString coreStatus() const;
  QString version() const;
  QString versionText() const { return QStringLiteral("v") + version(); }
  QString tunLabel() const { return QStringLiteral("TUN"); }
  QString vpnLabel() const { return QStringLiteral("VPN"); }
  QString timeoutLabel() const { return QStringLiteral("timeout"); }
  QString loopbackAddress() const { return QStringLiteral("127.0.0.1"); }
  // A warning as a message body: red and bold, the text escaped.
  Q_INVOKABLE QString warningMarkup(const QString& text) const;
  bool isStart() const;
  QString runTimeText() const;
  QString upRate() const;
  QString downRate() const;
  QString speedText() const;
  QVariantList speedPoints() const;
  QVariantMap totalTraffic() const;
  QString mode() const;
  bool tunEnable() const;
  void setTunEnable(bool on);
  bool systemProxy() const;
  void setSystemProxy(bool on);
  bool vpnEnable() const;
  void setVpnEnable(bool on);
  bool bypassMode() const;
  QVariant localIp() const;
  int rulesCount() const;
  int scriptsCount() const;
  QString currentGroupName() const;
  QString selectedProxyName() const;
  QString proxiesLayout() const;
  double memory() const { return memory_; }
  void setMemory(double bytes);
  QVariantMap detection() const;
  QString detectedIp() const { return detection_.ipInfo ? QString::fromStdString(detection_.ipInfo->ip) : QString(); }
  // The app's IP check, shown by the detection tile (its state is copied
  // at each change).
  void setDetectionState(DetectionState* detection);
  void setDetection(const NetworkDetectionState& state);

  bool isExpired() const { return expired_; }
  void setExpired(bool on);
  bool isLoggedIn() const;
  bool offlineMode() const { return offlineMode_; }
  void setOfflineMode(bool on);
  bool hasOnlineSupport() const { return onlineSupport_; }
  void setHasOnlineSupport(bool on);
  QStringList campusHosts() const { return campusHosts_; }
  void setCampusHosts(const QStringList& hosts);
  QString proxiesTabViewSource() const;
  QVariantMap landingProxy() const { return landingProxy_; }
  void setLandingProxy(const QVariantMap& state);

  // Stores the bypass mode (routeMode bypassPrivate or config).
  Q_INVOKABLE void setBypassMode(bool on);
  // The start button: a start switches the system proxy on; the run request
  // reaches the controller 300 ms after the last of a quick series.
  Q_INVOKABLE void switchStart(bool start);

  // {gap, startButtonGap, bottomSpace, compact} for the body height.
  Q_INVOKABLE QVariantMap bodyLayout(double bodyHeight) const;
  Q_INVOKABLE bool showsStatusText(double windowWidth) const;
  Q_INVOKABLE bool showsVersion(double windowWidth) const;
  Q_INVOKABLE double drawerWidth(double windowWidth) const;
  // {columns, cellHeight} of the end drawer's grid.
  Q_INVOKABLE QVariantMap drawerGrid(double innerWidth, double textScale) const;
  Q_INVOKABLE double featureRowHeight(double textScale) const;
  Q_INVOKABLE double widgetHeight(int rows, double textScale) const;
  // Card columns of the node sheet for its body width and the layout setting.
  Q_INVOKABLE int nodeSheetColumns(double width) const;
  // {value, unit} of a byte amount.
  Q_INVOKABLE QVariantMap trafficShow(double bytes) const;
  Q_INVOKABLE QString countryFlag(const QString& code) const;
  // The QML file of a view of the settings or account screens ("TUNItem",
  // "AddedRulesView", …), "" when that screen is not part of the build.
  Q_INVOKABLE QString viewSource(const QString& name) const;
  // "Update Node": updates the subscription profiles through the controller;
  // `nodesUpdated` follows when that work has ended.
  Q_INVOKABLE void updateNodes(bool loggedIn);
  // The panel's online support (its chat link and type are the panel's).
  Q_INVOKABLE void openOnlineSupport() { emit onlineSupportRequested(); }
  // Asks the landing-proxy store to load again (read anew when `force`).
  Q_INVOKABLE void reloadLandingProxy(bool force);
  // The darker containers the mode bar and the traffic chart are drawn in.
  Q_INVOKABLE QColor darken3PrimaryContainer(const norvane::theme::ColorScheme& scheme) const;
  Q_INVOKABLE QColor darken2SecondaryContainer(const norvane::theme::ColorScheme& scheme) const;
  // {progress, line} of a subscription record ({upload, download, total,
  // expire}); an empty map when there is nothing to show.
  Q_INVOKABLE QVariantMap subscriptionUsage(const QVariant& info, const QString& infiniteTimeText) const;

 signals:
  void controllerChanged();
  // The controller ended a start or stop (its statusSettled), done or refused.
  void runRequestSettled();
  void changed();
  void memoryChanged();
  void detectionChanged();
  void panelChanged();
  void landingProxyReloadRequested(bool force);
  void nodesUpdated();
  void onlineSupportRequested();
  // The account session refreshes and imports the subscription on this.
  void subscribeRefreshRequested();

 private:
  explicit DashboardModel(ProviderContainer& container);

  ProviderContainer& container_;
  std::vector<Subscription> subscriptions_;
  QPointer<QObject> controller_;
  QMetaObject::Connection detectionConnection_;
  QMetaObject::Connection settledConnection_;
  NetworkDetectionState detection_{true, std::nullopt};
  double memory_ = 0;
  bool expired_ = false;
  bool offlineMode_ = false;
  bool onlineSupport_ = false;
  QStringList campusHosts_;
  QVariantMap landingProxy_{
      {QStringLiteral("loading"), false}, {QStringLiteral("failed"), false}, {QStringLiteral("name"), QString()}};
  // The start switch's settled value reaches the controller 300 ms later.
  Debouncer debouncer_;
};

}  // namespace norvane
