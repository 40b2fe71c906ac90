/*
 * Joins the provider container to QML: one process-wide store listens to notifiers and selectors
 * and turns each published change into a Qt signal. The store holds no copy of the values; a
 * binding that hears a signal calls the getter, which reads the container again. Setters write
 * through the container too, so an accepted change made in QML comes back as a signal by the same
 * path as one made in C++. The subscriptions last as long as the store and keep the followed nodes
 * alive.
 */
#include "app/providers/app_store.h"

#include <QJSEngine>

#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"

// Declared outside the namespace because the registration function Qt generates for the module is
// global; inside norvane the name would not link.
void qml_register_types_Norvane_State();

namespace norvane {
namespace {

// Passes the length along, because a string_view need not end in a zero byte.
QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

template <class T>
QVariant optionalVariant(const std::optional<T>& value) {
  // No value becomes an invalid QVariant, which QML sees as undefined.
  if (!value) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    return QString::fromStdString(*value);
  } else {
    return QVariant::fromValue(*value);
  }
}

}  // namespace

ProviderContainer& appContainer() {
  static ProviderContainer container(GlobalState::instance());
  return container;
}

AppStore::AppStore(ProviderContainer& container) : container_(container) {
  follow(initProvider(), &AppStore::isInitChanged);
  follow(coreStatusProvider(), &AppStore::coreStatusChanged);
  follow(isStartProvider(), &AppStore::isStartChanged);
  follow(runTimeProvider(), &AppStore::runTimeChanged);
  follow(loadingProvider(), &AppStore::loadingChanged);
  follow(currentPageLabelProvider(), &AppStore::pageLabelChanged);
  follow(viewSizeProvider(), &AppStore::viewSizeChanged);
  follow(sideWidthProvider(), &AppStore::sideWidthChanged);
  follow(contentWidthProvider(), &AppStore::contentWidthChanged);
  follow(viewModeProvider(), &AppStore::viewModeChanged);
  follow(localIpProvider(), &AppStore::localIpChanged);
  follow(queryProvider(QueryTag::proxies), &AppStore::proxiesQueryChanged);
  // This signal and testUrlChanged follow whole records, so they also fire when another field
  // changes and the getter gives the same text as before.
  follow(patchTravineConfigProvider(), &AppStore::modeChanged);
  follow(overrideDnsProvider(), &AppStore::overrideDnsChanged);
  follow(appSettingProvider(), &AppStore::testUrlChanged);
  follow(currentProfileIdProvider(), &AppStore::currentProfileIdChanged);
}

template <class P>
void AppStore::follow(const P& provider, void (AppStore::*signal)()) {
  // The values are dropped because the signal carries none: the node already holds the new value
  // when its listeners run, so a getter called from the signal reads it.
  subscriptions_.push_back(
      container_.listen(provider, [this, signal](const auto&, const auto&) { emit(this->*signal)(); }));
}

AppStore* AppStore::instance() {
  static AppStore* store = new AppStore(appContainer());
  return store;
}

AppStore* AppStore::create(QQmlEngine*, QJSEngine*) {
  AppStore* store = instance();
  // The engine could otherwise delete the singleton when it is torn down, leaving instance() with
  // a dangling pointer.
  QJSEngine::setObjectOwnership(store, QJSEngine::CppOwnership);
  return store;
}

void AppStore::registerQmlTypes() {
  // The volatile pointer forces a reference to the function, so the linker keeps its object file;
  // nothing is called here.
  static void (*const volatile keep)() = &qml_register_types_Norvane_State;
  (void)keep;
}

bool AppStore::isInit() const { return container_.read(initProvider()); }
QString AppStore::coreStatus() const { return word(enumName(container_.read(coreStatusProvider()))); }
bool AppStore::isStart() const { return container_.read(isStartProvider()); }
QVariant AppStore::runTime() const { return optionalVariant(container_.read(runTimeProvider())); }
bool AppStore::loading() const { return container_.read(loadingProvider()); }

QString AppStore::pageLabel() const { return word(enumName(container_.read(currentPageLabelProvider()))); }
void AppStore::setPageLabel(const QString& label) {
  // An unknown name gives no page, so the current one stays and no signal follows.
  if (auto page = enumFromName<PageLabel>(label.toStdString())) container_.set(currentPageLabelProvider(), *page);
}

QSizeF AppStore::viewSize() const {
  const auto size = container_.read(viewSizeProvider());
  return {size.width, size.height};
}
void AppStore::setViewSize(QSizeF size) { container_.set(viewSizeProvider(), ViewSize{size.width(), size.height()}); }

double AppStore::sideWidth() const { return container_.read(sideWidthProvider()); }
void AppStore::setSideWidth(double width) { container_.set(sideWidthProvider(), width); }
double AppStore::contentWidth() const { return container_.read(contentWidthProvider()); }
QString AppStore::viewMode() const { return word(enumName(container_.read(viewModeProvider()))); }
QVariant AppStore::localIp() const { return optionalVariant(container_.read(localIpProvider())); }

QString AppStore::proxiesQuery() const {
  return QString::fromStdString(container_.read(queryProvider(QueryTag::proxies)));
}
void AppStore::setProxiesQuery(const QString& query) {
  container_.set(queryProvider(QueryTag::proxies), query.toStdString());
}

QString AppStore::mode() const { return word(enumName(container_.read(patchTravineConfigProvider()).mode)); }
void AppStore::setMode(const QString& text) {
  const auto mode = enumFromName<Mode>(text.toStdString());
  if (!mode) return;
  updatePatchTravineConfig(container_, [&](TravineConfig c) -> std::optional<TravineConfig> {
    // The same mode gives no value, so the update ends before any set.
    if (c.mode == *mode) return std::nullopt;
    c.mode = *mode;
    return c;
  });
}

bool AppStore::overrideDns() const { return container_.read(overrideDnsProvider()); }
void AppStore::setOverrideDns(bool on) { container_.set(overrideDnsProvider(), on); }

QString AppStore::testUrl() const { return QString::fromStdString(container_.read(appSettingProvider()).testUrl); }
void AppStore::setTestUrl(const QString& url) {
  // Changes one field in a copy of the whole record, so the other settings stay as they are.
  container_.update(appSettingProvider(), [&](AppSettingProps p) {
    p.testUrl = url.toStdString();
    return p;
  });
}

QVariant AppStore::currentProfileId() const { return optionalVariant(container_.read(currentProfileIdProvider())); }
void AppStore::setCurrentProfileId(const QVariant& id) {
  std::optional<std::string> value;
  // QML undefined and null both mean no profile; without this test toString() would turn them into
  // an empty id.
  if (id.isValid() && !id.isNull()) value = id.toString().toStdString();
  container_.set(currentProfileIdProvider(), value);
}

}  // namespace norvane
