// Sizes that follow the text scale: `ap` scaling, text measurement with a
// per-measurer cache of the named styles' line heights, layout constants.
#pragma once

#include <QFont>
#include <QHash>
#include <QMarginsF>
#include <QSizeF>
#include <QString>

namespace norvane {

// Spacings grow by half as much as the text: value × ((factor − 1) × 0.5 + 1).
double ap(double value, double textScaleFactor);

// Height of the dashboard's cards for n rows: ap(max(0, 96 × n − 16)).
double getWidgetHeight(int rows, double textScaleFactor);

inline constexpr double kHeaderHeight = 28.0;

// Insets of list section headers: left 16, top 24, right 8, bottom 8, scaled by ap.
QMarginsF listHeaderPadding(double textScaleFactor);
// Insets of card headers: 16 on every side, scaled by ap.
QMarginsF baseInfoEdgeInsets(double textScaleFactor);
// Blur radius (Gaussian sigma, both axes, edges mirrored) behind modal surfaces.
inline constexpr double kCommonFilterSigma = 5.0;
// The platform's text-scale factor, read once on first use: the desktop's font
// resolution over the 96 dpi baseline, 1 without a screen. It is the factor in
// effect while the text-scale setting is off.
double defaultTextScaleFactor();

class Measure {
 public:
  // `styles` maps the text theme's style names ("bodyMedium", …) to their fonts.
  Measure(QHash<QString, QFont> styles, double textScaleFactor);

  // Size of the laid-out text without a width limit, scaled by the factor.
  QSizeF computeTextSize(const QString& text, const QFont& font, int maxLines = 0) const;

  double bodyMediumHeight() { return styleHeight(QStringLiteral("bodyMedium")); }
  double bodySmallHeight() { return styleHeight(QStringLiteral("bodySmall")); }
  double labelSmallHeight() { return styleHeight(QStringLiteral("labelSmall")); }
  double titleSmallHeight() { return styleHeight(QStringLiteral("titleSmall")); }
  double titleMediumHeight() { return styleHeight(QStringLiteral("titleMedium")); }

 private:
  // Height of "X" in the style, computed once per measurer.
  double styleHeight(const QString& style);

  QHash<QString, QFont> styles_;
  double factor_;
  QHash<QString, double> cache_;
};

}  // namespace norvane
