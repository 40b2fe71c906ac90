/*
 * Stored theme settings are carried into Theme, and each resulting change produces a new text
 * measurer and colour cache. These live in one process-wide record, reached through static
 * accessors. The item also lays out its content below the top inset. Inset, content and geometry
 * changes only request a polish, and updatePolish then reports the size and places the content.
 */
#include "app/theme/theme_manager.h"

#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/theme/theme.h"

namespace norvane::theme {
namespace {

// The latest build's measurer and colour cache, and the view-size sink.
struct Current {
  // Null until the first ThemeManager is constructed, then replaced on every rebuild.
  std::unique_ptr<Measure> measure;
  std::unique_ptr<CommonTheme> commonTheme;
  std::function<void(const ViewSize&)> sink;
};

Current& current() {
  // Created on first use, so a sink can be set before any ThemeManager exists.
  static Current c;
  return c;
}

QFont style(int pixelSize, int weight) {
  QFont f;
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

}  // namespace

QHash<QString, QFont> textThemeFonts() {
  // The Material 3 type scale.
  return {
      {QStringLiteral("bodyLarge"), style(16, 400)},   {QStringLiteral("bodyMedium"), style(14, 400)},
      {QStringLiteral("bodySmall"), style(12, 400)},   {QStringLiteral("labelLarge"), style(14, 500)},
      {QStringLiteral("labelMedium"), style(12, 500)}, {QStringLiteral("labelSmall"), style(11, 500)},
      {QStringLiteral("titleLarge"), style(22, 400)},  {QStringLiteral("titleMedium"), style(16, 500)},
      {QStringLiteral("titleSmall"), style(14, 500)},
  };
}

double contentTopInset(double systemTopInset, double windowHeight) {
  // An inset above 30% of the height is replaced by 20. In a window 800 high the limit is 240: 48
  // stays, 300 becomes 20.
  return systemTopInset > windowHeight * 0.3 ? 20.0 : systemTopInset;
}

ThemeManager::ThemeManager(QQuickItem* parent) : QQuickItem(parent) {
  // The platform's factor is the one in effect while the setting is off.
  Theme::instance()->setSystemTextScale(defaultTextScaleFactor());
  ProviderContainer& container = appContainer();
  Theme::instance()->applyThemeProps(container.read(themeSettingProvider()));
  // The callback captures nothing and goes through instance(), so it holds no pointer to this
  // item.
  settings_ = container.listen(themeSettingProvider(), [](const ThemeProps&, const ThemeProps& next) {
    Theme::instance()->applyThemeProps(next);
  });
  // Having this item as receiver ends the connection when it is destroyed, which matters because
  // Theme outlives it.
  connect(Theme::instance(), &Theme::themeChanged, this, &ThemeManager::rebuild);
  // Changes made above came before the connection, and Theme may have had none to announce, so the
  // first build is done explicitly.
  rebuild();
}

ThemeManager::~ThemeManager() = default;

// The pointer is good only until the next rebuild; fetch it again after rebuilt rather than
// storing it.
Measure* ThemeManager::measure() { return current().measure.get(); }
CommonTheme* ThemeManager::commonTheme() { return current().commonTheme.get(); }
// The sink is not called here; it first hears a size at the next polish.
void ThemeManager::setViewSizeSink(std::function<void(const ViewSize&)> sink) { current().sink = std::move(sink); }

void ThemeManager::rebuild() {
  // Theme already clamps the scale (the setting's when on, else the system's) to 0.8..1.4.
  const Theme* theme = Theme::instance();
  textScale_ = theme->textScale();
  // Destroys the previous measurer, so pointers obtained earlier dangle from here on.
  current().measure = std::make_unique<Measure>(textThemeFonts(), textScale_);
  current().commonTheme = std::make_unique<CommonTheme>(theme->colorScheme(), textScale_);
  emit rebuilt();
}

QColor ThemeManager::darken3PrimaryContainer() const {
  // An invalid colour stands in while nothing has been built.
  return commonTheme() ? commonTheme()->darken3PrimaryContainer() : QColor();
}
QColor ThemeManager::darken2SecondaryContainer() const {
  return commonTheme() ? commonTheme()->darken2SecondaryContainer() : QColor();
}

void ThemeManager::setSystemTopInset(double inset) {
  if (inset == systemTopInset_) return;
  systemTopInset_ = inset;
  emit systemTopInsetChanged();
  // The top inset is derived from this value, so its bindings need their own signal.
  emit topInsetChanged();
  polish();
}

double ThemeManager::topInset() const { return contentTopInset(systemTopInset_, height()); }

void ThemeManager::setContent(QQuickItem* item) {
  if (item == content_) return;
  content_ = item;
  if (item) item->setParentItem(this);
  emit contentChanged();
  polish();
}

void ThemeManager::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // The 30% limit depends on height, so a resize can change the top inset by itself.
  if (newGeometry.height() != oldGeometry.height()) emit topInsetChanged();
  polish();
}

void ThemeManager::updatePolish() {
  const ViewSize size{width(), height()};
  // Reports the whole item, including the strip under the inset.
  if (current().sink) current().sink(size);
  emit viewSizeReported(size.width, size.height);
  if (content_) {
    const double top = topInset();
    content_->setPosition({0, top});
    // At height 10 with an inset of 5, top becomes 20, and the clamp gives 0 instead of -10.
    content_->setSize({width(), std::max(0.0, height() - top)});
  }
}

}  // namespace norvane::theme
