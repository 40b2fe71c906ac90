// An SVG picture of the app's assets drawn in the current theme's colours:
// the empty-state illustrations mark the parts that follow the theme with
// four placeholder colours.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QByteArray>
#include <QQuickPaintedItem>
#include <QString>
#include <memory>

#include "app/theme/color_scheme.h"

class QSvgRenderer;

namespace norvane::widgets {

// The SVG text with each placeholder colour replaced (exact, upper-case
// forms only): "#E8DEF8" by the high container surface, "#6750A4" by the
// primary, "#FDF7FF" by the surface and "#C4C7C5" by the outline variant,
// as "#rrggbb" in lower case.
QByteArray themedSvg(QByteArray svg, const theme::ColorScheme& scheme);

// The text of an asset ("assets/images/empty/log.svg" is read from the
// resources' ":/assets/images/empty/log.svg"), kept once read; empty when
// it is missing.
QByteArray assetText(const QString& assetPath);

class ThemeAwareSvg : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString assetPath READ assetPath WRITE setAssetPath NOTIFY assetPathChanged)
  Q_PROPERTY(norvane::theme::ColorScheme colorScheme READ colorScheme WRITE setColorScheme NOTIFY colorSchemeChanged)
  // The asset is missing or not a valid picture.
  Q_PROPERTY(bool failed READ failed NOTIFY failedChanged)

 public:
  explicit ThemeAwareSvg(QQuickItem* parent = nullptr);
  ~ThemeAwareSvg() override;

  QString assetPath() const { return assetPath_; }
  void setAssetPath(const QString& path);
  theme::ColorScheme colorScheme() const { return scheme_; }
  void setColorScheme(const theme::ColorScheme& scheme);
  bool failed() const { return failed_; }

  void paint(QPainter* painter) override;

 signals:
  void assetPathChanged();
  void colorSchemeChanged();
  void failedChanged();

 private:
  void reload();

  QString assetPath_;
  theme::ColorScheme scheme_;
  std::unique_ptr<QSvgRenderer> renderer_;
  bool failed_ = false;
};

}  // namespace norvane::widgets
