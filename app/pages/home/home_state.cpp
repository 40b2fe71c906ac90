/*
 * Exposes the navigation shell's state to QML from the shared provider container. Apart from the
 * import flag nothing is cached: each property getter reads its provider anew, and listeners set
 * up in the constructor turn provider changes into the notify signals that make QML read again.
 * The only write back to a provider is the rail's width. One instance serves both C++ callers and
 * the QML engine.
 */
#include "app/pages/home/home_state.h"

#include <QJSEngine>
#include <QVariantMap>

#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/widgets/module_source.h"

// Declared at global scope, since a declaration inside the namespace would name a different
// function and fail to link.
void qml_register_types_Norvane_Home();

namespace norvane {
namespace {

// The size is passed along because a string_view need not end in a null character.
QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QString pageSource(PageLabel label) {
  switch (label) {
    case PageLabel::dashboard:
      return widgets::moduleQmlSource(QStringLiteral("Dashboard"), QStringLiteral("DashboardView.qml"));
    case PageLabel::proxies:
      return widgets::moduleQmlSource(QStringLiteral("Proxies"), QStringLiteral("ProxiesView.qml"));
    case PageLabel::profiles:
      return widgets::moduleQmlSource(QStringLiteral("Profiles"), QStringLiteral("ProfilesView.qml"));
    case PageLabel::connections:
      return widgets::moduleQmlSource(QStringLiteral("Connection"), QStringLiteral("ConnectionsView.qml"));
    case PageLabel::requests:
      return widgets::moduleQmlSource(QStringLiteral("Connection"), QStringLiteral("RequestsView.qml"));
    case PageLabel::logs:
      return widgets::moduleQmlSource(QStringLiteral("Logs"), QStringLiteral("LogsView.qml"));
    case PageLabel::shop:
      return widgets::moduleQmlSource(QStringLiteral("PanelPages"), QStringLiteral("ShopPage.qml"));
    case PageLabel::account:
      return widgets::moduleQmlSource(QStringLiteral("PanelPages"), QStringLiteral("AccountView.qml"));
    // A label without a case ends here with an empty source, so a new page needs its own case
    // above to be shown.
    default:
      return {};
  }
}

int pageIndexOf(const std::vector<NavigationItem>& items, PageLabel label) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].label == label) return static_cast<int>(i);
  }
  return -1;
}

HomeState::HomeState(ProviderContainer& container) : container_(container) {
  // Four properties share this signal, so a change to one part of the navigation state makes QML
  // read items, index, label and mobile flag again.
  subscriptions_.push_back(
      container_.listen(navigationStateProvider(), [this](const auto&, const auto&) { emit navigationChanged(); }));
  subscriptions_.push_back(
      container_.listen(appSettingProvider(), [this](const AppSettingProps& before, const AppSettingProps& after) {
        // Only the two settings exposed to QML count; other changes to the settings raise no
        // signal.
        if (before.showLabel != after.showLabel || before.isAnimateToPage != after.isAnimateToPage)
          emit settingsChanged();
      }));
  subscriptions_.push_back(
      container_.listen(loadingProvider(), [this](const auto&, const auto&) { emit loadingChanged(); }));
}

HomeState* HomeState::instance() {
  // Built on the first call and never deleted, so the callbacks that captured `this` in the
  // constructor stay valid.
  static HomeState* state = new HomeState(appContainer());
  return state;
}

HomeState* HomeState::create(QQmlEngine*, QJSEngine*) {
  HomeState* state = instance();
  // Without this the engine would own the object and delete it on shutdown, while the static
  // pointer in instance() still refers to it.
  QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
  return state;
}

void HomeState::registerQmlTypes() {
  // Only the address is taken; nothing is called. The volatile pointer keeps the compiler from
  // dropping the reference, so the linker has to keep the object file that defines the
  // registration function.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Home;
  (void)keep;
}

QVariantList HomeState::items() const {
  QVariantList list;
  for (const NavigationItem& item : container_.read(navigationStateProvider()).navigationItems) {
    list.append(QVariantMap{{QStringLiteral("label"), word(enumName(item.label))},
                            {QStringLiteral("glyph"), QString::fromStdString(item.icon)},
                            {QStringLiteral("keep"), item.keep},
                            {QStringLiteral("source"), pageSource(item.label)}});
  }
  return list;
}

int HomeState::currentIndex() const { return container_.read(navigationStateProvider()).currentIndex(); }
QString HomeState::pageLabel() const { return word(enumName(container_.read(navigationStateProvider()).pageLabel)); }
bool HomeState::isMobile() const { return container_.read(navigationStateProvider()).viewMode == ViewMode::mobile; }
bool HomeState::showLabel() const { return container_.read(appSettingProvider()).showLabel; }
bool HomeState::isAnimateToPage() const { return container_.read(appSettingProvider()).isAnimateToPage; }
bool HomeState::loading() const { return container_.read(loadingProvider()); }

void HomeState::setImportingSubscribe(bool on) {
  // Setting the same value again must not emit, or bindings would run for nothing.
  if (on == importingSubscribe_) return;
  importingSubscribe_ = on;
  emit importingSubscribeChanged();
}

int HomeState::pageIndex(const QString& label) const {
  // Expects the enum name that items() and pageLabel() hand out; an unknown name gives -1, just
  // like a page that is not among the items.
  const auto page = enumFromName<PageLabel>(label.toStdString());
  if (!page) return -1;
  return pageIndexOf(container_.read(navigationStateProvider()).navigationItems, *page);
}

void HomeState::updateSideBarWidth(double viewWidth, double pageAreaWidth) {
  const double width = viewWidth - pageAreaWidth;
  // Writes only on a real change: 1000 and 928 store 72, and a later 1200 and 1128 give 72 again
  // and leave the provider alone.
  if (container_.read(sideWidthProvider()) != width) container_.set(sideWidthProvider(), width);
}

}  // namespace norvane
