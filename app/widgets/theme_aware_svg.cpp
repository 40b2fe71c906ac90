/*
 * Draws an SVG asset in the theme's colours. A new path or scheme goes through reload(), which
 * takes the asset's raw text, recolours a copy and parses it into a new renderer for paint() to
 * use. The cache holds the text before recolouring, so a theme change always starts from the
 * placeholders. Text that is missing or invalid leaves no renderer, and paint() then draws
 * nothing.
 */
#include "app/widgets/theme_aware_svg.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace norvane::widgets {
namespace {
QByteArray hexOf(const QColor& color) {
  return QByteArray("#") + color.name(QColor::HexRgb).mid(1).toLower().toLatin1();
}
}  // namespace

QByteArray themedSvg(QByteArray svg, const theme::ColorScheme& scheme) {
  const std::pair<const char*, QColor> replacements[] = {
      {"#E8DEF8", scheme.surfaceContainerHigh},
      {"#6750A4", scheme.primary},
      {"#FDF7FF", scheme.surface},
      {"#C4C7C5", scheme.outlineVariant},
  };
  // The replacements run in turn on one buffer. Lower-case output cannot match a later
  // placeholder: a colour written as "#6750a4" is not taken for "#6750A4".
  for (const auto& [placeholder, colour] : replacements) svg.replace(placeholder, hexOf(colour));
  return svg;
}

QByteArray assetText(const QString& assetPath) {
  static QHash<QString, QByteArray> cache;
  if (auto it = cache.constFind(assetPath); it != cache.cend()) return *it;
  QFile file(QStringLiteral(":/") + assetPath);
  QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  // An empty result is not kept, so the next call tries the file again.
  if (!text.isEmpty()) cache.insert(assetPath, text);
  return text;
}

ThemeAwareSvg::ThemeAwareSvg(QQuickItem* parent) : QQuickPaintedItem(parent) {}
ThemeAwareSvg::~ThemeAwareSvg() = default;

void ThemeAwareSvg::setAssetPath(const QString& path) {
  if (path == assetPath_) return;
  assetPath_ = path;
  emit assetPathChanged();
  reload();
}

void ThemeAwareSvg::setColorScheme(const theme::ColorScheme& scheme) {
  scheme_ = scheme;
  emit colorSchemeChanged();
  reload();
}

void ThemeAwareSvg::reload() {
  const QByteArray text = assetText(assetPath_);
  renderer_.reset();
  if (!text.isEmpty()) {
    renderer_ = std::make_unique<QSvgRenderer>(themedSvg(text, scheme_));
    if (!renderer_->isValid()) renderer_.reset();
  }
  const bool failed = !renderer_;
  if (renderer_) {
    setImplicitSize(renderer_->defaultSize().width(), renderer_->defaultSize().height());
  } else {
    setImplicitSize(0, 0);
  }
  // The field is set before the signal, so a handler reads the new value.
  if (failed != failed_) {
    failed_ = failed;
    emit failedChanged();
  }
  update();
}

void ThemeAwareSvg::paint(QPainter* painter) {
  if (renderer_) renderer_->render(painter, QRectF(0, 0, width(), height()));
}

}  // namespace norvane::widgets
