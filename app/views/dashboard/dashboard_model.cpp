/*
 * Gives the dashboard's QML one object to read app state from and send requests through.
 * Provider-backed getters read the container anew on each call and keep no copy, and a change in a
 * subscribed provider emits the shared changed() signal so that bindings read again. Switch
 * setters write to the container and emit nothing themselves; the signal comes back through the
 * subscription. Memory, the IP check and the panel figures are stored in the model instead, and
 * their setters emit only when the value differs. The controller is known only as a QObject, so
 * its methods and signals are reached by name through the meta-object.
 */
#include "app/views/dashboard/dashboard_model.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QPointF>

#include "app/common/debouncer.h"
#include "app/common/utils.h"
#include "app/http/detection_state.h"
#include "app/models/format.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/theme/client_theme.h"
#include "app/tools/measure.h"
#include "app/views/dashboard/dashboard_math.h"
#include "app/widgets/module_source.h"

// Defined by the type registration code Qt generates for the QML module. It has to be declared
// outside the namespace, because the generated function is a global one.
void qml_register_types_Norvane_Dashboard();

namespace norvane {
namespace {

// Passes the length along because a string_view need not end in a null character.
QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString shown(double bytes) { return QString::fromStdString(traffic(bytes).show()); }

// Calling back() on an empty vector is undefined, so no samples yet gives a default Traffic
// instead.
Traffic latest(const std::vector<Traffic>& samples) { return samples.empty() ? Traffic{} : samples.back(); }

}  // namespace

DashboardModel::DashboardModel(ProviderContainer& container) : container_(container) {
  // The old and new values are ignored since the getters read the container themselves. A getter
  // that starts reading a further provider needs its own listen below, otherwise QML keeps showing
  // the old value until something else emits changed().
  const auto tell = [this](const auto&, const auto&) { emit changed(); };
  subscriptions_.push_back(container_.listen(coreStatusProvider(), tell));
  subscriptions_.push_back(container_.listen(runTimeProvider(), tell));
  subscriptions_.push_back(container_.listen(trafficsProvider(), tell));
  subscriptions_.push_back(container_.listen(totalTrafficProvider(), tell));
  subscriptions_.push_back(container_.listen(patchTravineConfigProvider(), tell));
  subscriptions_.push_back(container_.listen(networkSettingProvider(), tell));
  subscriptions_.push_back(container_.listen(vpnSettingProvider(), tell));
  subscriptions_.push_back(container_.listen(localIpProvider(), tell));
  subscriptions_.push_back(container_.listen(rulesProvider(), tell));
  subscriptions_.push_back(container_.listen(scriptsProvider(), tell));
  // selectedProxyName reads a provider chosen by the current group's name, so there is no fixed
  // subscription for it here. Its bindings are read again when the tab state, the groups or the
  // current profile change.
  subscriptions_.push_back(container_.listen(proxiesTabControllerStateProvider(), tell));
  subscriptions_.push_back(container_.listen(groupsProvider(), tell));
  subscriptions_.push_back(container_.listen(currentProfileProvider(), tell));
  subscriptions_.push_back(container_.listen(proxiesStyleSettingProvider(), tell));
  subscriptions_.push_back(container_.listen(isLoggedInProvider(), tell));
}

// Built on the first call and never deleted here, so C++ and QML callers share one object and no
// destructor runs during static teardown.
DashboardModel* DashboardModel::instance() {
  static DashboardModel* state = new DashboardModel(appContainer());
  return state;
}

// The factory the QML engine calls for the singleton. Without CppOwnership the engine would take
// the object as its own and delete it on shutdown, leaving instance() with a dangling pointer for
// C++ callers and any later engine.
DashboardModel* DashboardModel::create(QQmlEngine*, QJSEngine*) {
  DashboardModel* state = instance();
  QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
  return state;
}

void DashboardModel::registerQmlTypes() {
  // Only takes the function's address and does not call it. The volatile pointer keeps the
  // compiler from dropping the reference, so the linker pulls the registration code in even from a
  // static library.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Dashboard;
  (void)keep;
}

// The earlier controller's connection is cut before a new one is made, so a replaced controller
// can no longer trigger runRequestSettled. Null is accepted and leaves the model without a
// controller. The pointer is a QPointer, so it also turns null when the controller is destroyed,
// which is why users of it check it first.
void DashboardModel::setController(QObject* controller) {
  if (controller_ == controller) return;
  controller_ = controller;
  // Through the meta-object, as the calls above go: a controller without
  // the signal (a test's stand-in) just gives no settle events.
  QObject::disconnect(settledConnection_);
  // The signal is looked up first because a string-based connect to a missing signal fails with a
  // runtime warning.
  if (controller && controller->metaObject()->indexOfSignal("statusSettled()") >= 0) {
    settledConnection_ = connect(controller, SIGNAL(statusSettled()), this, SIGNAL(runRequestSettled()));
  }
  emit controllerChanged();
}

QString DashboardModel::coreStatus() const { return word(enumName(container_.read(coreStatusProvider()))); }
QString DashboardModel::version() const { return QCoreApplication::applicationVersion(); }
// Running means that a run time exists, whatever its value: a run time of 0 already counts as
// started.
bool DashboardModel::isStart() const { return container_.read(runTimeProvider()).has_value(); }
QString DashboardModel::runTimeText() const {
  const auto runTime = container_.read(runTimeProvider());
  return Utils::getTimeText(runTime ? std::optional<qint64>(*runTime) : std::nullopt);
}
// The two rates are averaged over recent samples, while speedText below uses the newest sample
// alone, so the figures can differ at the same moment.
QString DashboardModel::upRate() const { return shown(meanRate(container_.read(trafficsProvider())).up) + "/s"; }
QString DashboardModel::downRate() const { return shown(meanRate(container_.read(trafficsProvider())).down) + "/s"; }
QString DashboardModel::speedText() const {
  return QString::fromStdString(latest(container_.read(trafficsProvider())).speedText());
}

QVariantList DashboardModel::speedPoints() const {
  QVariantList points;
  // The namespace is spelled out because the member of the same name hides the free function
  // inside this class.
  for (const QPointF& point : norvane::speedPoints(container_.read(trafficsProvider()))) points.append(point);
  return points;
}

// The total is read once, so the raw numbers and their texts in one map belong together.
QVariantMap DashboardModel::totalTraffic() const {
  const Traffic total = container_.read(totalTrafficProvider());
  const TrafficShow up = traffic(total.up);
  const TrafficShow down = traffic(total.down);
  return {{QStringLiteral("up"), total.up},
          {QStringLiteral("down"), total.down},
          {QStringLiteral("upValue"), QString::fromStdString(up.value)},
          {QStringLiteral("upUnit"), QString::fromStdString(up.unit)},
          {QStringLiteral("downValue"), QString::fromStdString(down.value)},
          {QStringLiteral("downUnit"), QString::fromStdString(down.unit)}};
}

QString DashboardModel::mode() const { return word(enumName(container_.read(patchTravineConfigProvider()).mode)); }

bool DashboardModel::tunEnable() const { return container_.read(patchTravineConfigProvider()).tun.enable; }
void DashboardModel::setTunEnable(bool on) {
  // The comparison is made on the config handed to the callback. It answers nullopt when the flag
  // already has the wanted value, otherwise a copy in which only tun.enable differs.
  updatePatchTravineConfig(container_, [on](const TravineConfig& config) -> std::optional<TravineConfig> {
    if (config.tun.enable == on) return std::nullopt;
    TravineConfig next = config;
    next.tun.enable = on;
    return next;
  });
}

bool DashboardModel::systemProxy() const { return container_.read(networkSettingProvider()).systemProxy; }
// Returns before touching the container when nothing would change. The updater gets the current
// props by value and alters one field, so the other network settings are carried over.
// setVpnEnable works the same way on the VPN props.
void DashboardModel::setSystemProxy(bool on) {
  if (systemProxy() == on) return;
  container_.update(networkSettingProvider(), [on](NetworkProps props) {
    props.systemProxy = on;
    return props;
  });
}

bool DashboardModel::vpnEnable() const { return container_.read(vpnSettingProvider()).enable; }
void DashboardModel::setVpnEnable(bool on) {
  if (vpnEnable() == on) return;
  container_.update(vpnSettingProvider(), [on](VpnProps props) {
    props.enable = on;
    return props;
  });
}

bool DashboardModel::bypassMode() const {
  return container_.read(networkSettingProvider()).routeMode == RouteMode::bypassPrivate;
}
// Switching off writes RouteMode::config. The check compares the target route mode with the stored
// one, so asking for the mode already in force writes nothing.
void DashboardModel::setBypassMode(bool on) {
  const RouteMode mode = on ? RouteMode::bypassPrivate : RouteMode::config;
  if (container_.read(networkSettingProvider()).routeMode == mode) return;
  container_.update(networkSettingProvider(), [mode](NetworkProps props) {
    props.routeMode = mode;
    return props;
  });
}

QVariant DashboardModel::localIp() const {
  const auto ip = container_.read(localIpProvider());
  return ip ? QVariant(QString::fromStdString(*ip)) : QVariant();
}

int DashboardModel::rulesCount() const { return static_cast<int>(container_.read(rulesProvider()).size()); }
int DashboardModel::scriptsCount() const { return static_cast<int>(container_.read(scriptsProvider()).size()); }

QString DashboardModel::currentGroupName() const {
  return QString::fromStdString(container_.read(proxiesTabControllerStateProvider()).b.value_or(""));
}

QString DashboardModel::selectedProxyName() const {
  const std::string group = currentGroupName().toStdString();
  // Without a current group there is no key to look up a selection with. A group with no selected
  // node also ends as an empty string, so QML sees the same result in both cases.
  if (group.empty()) return {};
  return QString::fromStdString(container_.read(getSelectedProxyNameProvider(group)).value_or(""));
}

QString DashboardModel::proxiesLayout() const {
  return word(enumName(container_.read(proxiesStyleSettingProvider()).layout));
}

void DashboardModel::setMemory(double bytes) {
  if (memory_ == bytes) return;
  memory_ = bytes;
  emit memoryChanged();
}

// The ip and flag keys exist only when there is a result, so QML should look at hasResult before
// reading them. isLoading is independent of that: a map can report loading and still carry a
// result.
QVariantMap DashboardModel::detection() const {
  QVariantMap map{{QStringLiteral("isLoading"), detection_.isLoading},
                  {QStringLiteral("hasResult"), detection_.ipInfo.has_value()}};
  if (detection_.ipInfo) {
    map.insert(QStringLiteral("ip"), QString::fromStdString(detection_.ipInfo->ip));
    map.insert(QStringLiteral("flag"), countryCodeToEmoji(QString::fromStdString(detection_.ipInfo->countryCode)));
  }
  return map;
}

// Drops the former source first, so only one IP check feeds the tile. Passing null just stops the
// updates; the last copied state stays on show. The lambda may hold the raw pointer because it
// runs only on that object's own signal, and the connection ends with either object.
void DashboardModel::setDetectionState(DetectionState* detection) {
  QObject::disconnect(detectionConnection_);
  if (!detection) return;
  detectionConnection_ =
      connect(detection, &DetectionState::stateChanged, this, [this, detection] { setDetection(detection->state()); });
  // stateChanged reports later changes only, so the present state has to be copied once by hand.
  setDetection(detection->state());
}

void DashboardModel::setDetection(const NetworkDetectionState& state) {
  if (detection_ == state) return;
  detection_ = state;
  emit detectionChanged();
}

// The stored panel figures share panelChanged, so one change makes bindings on all of them read
// again; the equality check in each setter keeps repeated values from causing that. isLoggedIn is
// the exception: it lives in the container and is announced by changed().
void DashboardModel::setExpired(bool on) {
  if (expired_ == on) return;
  expired_ = on;
  emit panelChanged();
}
bool DashboardModel::isLoggedIn() const { return container_.read(isLoggedInProvider()); }
void DashboardModel::setOfflineMode(bool on) {
  if (offlineMode_ == on) return;
  offlineMode_ = on;
  emit panelChanged();
}
void DashboardModel::setHasOnlineSupport(bool on) {
  if (onlineSupport_ == on) return;
  onlineSupport_ = on;
  emit panelChanged();
}
void DashboardModel::setCampusHosts(const QStringList& hosts) {
  if (campusHosts_ == hosts) return;
  campusHosts_ = hosts;
  emit panelChanged();
}
void DashboardModel::setLandingProxy(const QVariantMap& state) {
  if (landingProxy_ == state) return;
  landingProxy_ = state;
  emit panelChanged();
}

// The system proxy setting is written at once, outside the delay, and only for a start; a stop
// leaves it as it is. The run request itself waits, so start, stop, start in quick succession
// reaches the controller as a single start.
void DashboardModel::switchStart(bool start) {
  if (start) setSystemProxy(true);
  debouncer_.call(
      FunctionTag::updateStatus,
      [this, start] {
        // The controller is checked when the delay ends, not when the button is pressed, since it
        // may have been replaced or destroyed in between. The method is found by name and argument
        // type, so the controller's updateStatus must be invokable with a bool.
        if (controller_) QMetaObject::invokeMethod(controller_, "updateStatus", Q_ARG(bool, start));
      },
      std::chrono::milliseconds(300));
}

QVariantMap DashboardModel::bodyLayout(double bodyHeight) const {
  const DashboardBodyLayout layout = dashboardBodyLayout(bodyHeight);
  return {{QStringLiteral("gap"), layout.gap},
          {QStringLiteral("startButtonGap"), layout.startButtonGap},
          {QStringLiteral("bottomSpace"), layout.bottomSpace},
          {QStringLiteral("compact"), layout.compact}};
}

bool DashboardModel::showsStatusText(double windowWidth) const { return showsCoreStatusText(windowWidth); }
bool DashboardModel::showsVersion(double windowWidth) const { return showsCoreVersion(windowWidth); }
double DashboardModel::drawerWidth(double windowWidth) const { return endDrawerWidth(windowWidth); }

// The inner width is that of the drawer, not the window. A 380 window gives a 349.6 drawer, which
// is below 360 and so gets one column.
QVariantMap DashboardModel::drawerGrid(double innerWidth, double textScale) const {
  const DrawerGrid grid = endDrawerGrid(innerWidth, textScale);
  return {{QStringLiteral("columns"), grid.columns}, {QStringLiteral("cellHeight"), grid.cellHeight}};
}

double DashboardModel::featureRowHeight(double textScale) const { return featureCardLowerRowHeight(textScale); }
double DashboardModel::widgetHeight(int rows, double textScale) const { return getWidgetHeight(rows, textScale); }

// The layout setting is read in C++, where a QML binding cannot notice it. A binding that calls
// this must also depend on something that changes with the setting, such as proxiesLayout, to be
// evaluated again.
int DashboardModel::nodeSheetColumns(double width) const {
  return static_cast<int>(proxiesColumns(width, container_.read(proxiesStyleSettingProvider()).layout));
}

QVariantMap DashboardModel::trafficShow(double bytes) const {
  const TrafficShow show = traffic(bytes);
  return {{QStringLiteral("value"), QString::fromStdString(show.value)},
          {QStringLiteral("unit"), QString::fromStdString(show.unit)}};
}

// Only the text is escaped, before the tags go around it. Angle brackets or ampersands in the
// message then show as typed instead of being read as markup.
QString DashboardModel::warningMarkup(const QString& text) const {
  return QStringLiteral("<font color=\"red\"><b>") + text.toHtmlEscaped() + QStringLiteral("</b></font>");
}

QString DashboardModel::countryFlag(const QString& code) const { return countryCodeToEmoji(code); }

QString DashboardModel::viewSource(const QString& name) const {
  // The modules are tried in this order and the first one with a matching file wins, so a view
  // name present in two of them resolves to the earlier. The name is given without its .qml
  // ending.
  for (const char* module : {"Config", "Tools", "Account", "Panel", "PanelPages"}) {
    const QString source = widgets::moduleQmlSource(QLatin1String(module), name + QStringLiteral(".qml"));
    if (!source.isEmpty()) return source;
  }
  return {};
}

QString DashboardModel::proxiesTabViewSource() const {
  return widgets::moduleQmlSource(QStringLiteral("Proxies"), QStringLiteral("ProxiesTabView.qml"));
}

// For a logged-in user the subscription refresh is requested first, whether or not there is a
// controller. With no controller nodesUpdated is emitted immediately, so a view waiting for the
// end is not left hanging.
void DashboardModel::updateNodes(bool loggedIn) {
  if (loggedIn) emit subscribeRefreshRequested();
  if (!controller_) {
    emit nodesUpdated();
    return;
  }
  // The controller tells the end of the update when it can; otherwise the
  // request is all there is to wait for.
  if (controller_->metaObject()->indexOfSignal("profilesUpdated()") >= 0) {
    // Connected before the call below, because a controller that finishes within updateProfiles
    // would otherwise emit its signal before anyone listens. The connection removes itself after
    // one emission, so later profile updates started elsewhere do not come out as nodesUpdated.
    connect(controller_, SIGNAL(profilesUpdated()), this, SIGNAL(nodesUpdated()), Qt::SingleShotConnection);
  }
  QMetaObject::invokeMethod(controller_, "updateProfiles");
  if (controller_->metaObject()->indexOfSignal("profilesUpdated()") < 0) emit nodesUpdated();
}

void DashboardModel::reloadLandingProxy(bool force) { emit landingProxyReloadRequested(force); }

// The scheme comes in as an argument rather than being looked up here, so a QML binding that
// passes its scheme property is evaluated again when the theme changes.
QColor DashboardModel::darken3PrimaryContainer(const theme::ColorScheme& scheme) const {
  return theme::CommonTheme(scheme, 1.0).darken3PrimaryContainer();
}
QColor DashboardModel::darken2SecondaryContainer(const theme::ColorScheme& scheme) const {
  return theme::CommonTheme(scheme, 1.0).darken2SecondaryContainer();
}

QVariantMap DashboardModel::subscriptionUsage(const QVariant& info, const QString& infiniteTimeText) const {
  const QVariantMap map = info.toMap();
  // A value that is not a map, such as null or undefined from QML, converts to an empty one and
  // ends here.
  if (map.isEmpty()) return {};
  SubscriptionInfo record;
  // A missing key reads as 0: without an expiry the line shows infiniteTimeText, and without a
  // total there is no usage to show. The 64-bit conversion matters, since 10 GB is 10737418240
  // bytes and does not fit in 32 bits.
  record.upload = map.value(QStringLiteral("upload")).toLongLong();
  record.download = map.value(QStringLiteral("download")).toLongLong();
  record.total = map.value(QStringLiteral("total")).toLongLong();
  record.expire = map.value(QStringLiteral("expire")).toLongLong();
  // Qualified for the same reason as in speedPoints: the unqualified name would find this member.
  const auto usage = norvane::subscriptionUsage(record, infiniteTimeText);
  if (!usage) return {};
  return {{QStringLiteral("progress"), usage->progress}, {QStringLiteral("line"), usage->line}};
}

}  // namespace norvane
