// The backdrop of the sign-in family's brand panel and narrow hero: the
// gradient tinted from the theme's primary colour, the soft shapes over it,
// the scrim that keeps white texts readable over the carousel's pictures,
// and the hero's white circles. `AuthBackdrop` (QML) paints one layer.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QPainter>
#include <QQuickPaintedItem>
#include <array>

#include "app/theme/color_scheme.h"

namespace norvane::panel {

using theme::ColorScheme;

// Top left to bottom right; the first is also the solid fill beneath.
std::array<QColor, 3> authLeftPanelGradientColors(const ColorScheme& scheme, bool dark);
// The primary and secondary colours mixed 38 % towards the secondary, a
// little less saturated and lighter.
QColor authDarkAccentColor(const ColorScheme& scheme);

// Opacities of the decoration's wash (secondary and primary ends) and its two circles.
struct AuthDecorOpacities {
  double washSecondary, washPrimary, firstCircle, secondCircle;
};
AuthDecorOpacities authDecorOpacities(bool dark, bool carouselReady);
// Strengths of the scrim's vertical, diagonal and radial layers.
std::array<double, 3> authScrimStrengths(bool dark, bool carouselReady);

void paintAuthGradient(QPainter& painter, QSizeF size, const ColorScheme& scheme, bool dark);
void paintAuthDecor(QPainter& painter, QSizeF size, const ColorScheme& scheme, bool dark, bool carouselReady);
void paintAuthScrim(QPainter& painter, QSizeF size, const ColorScheme& scheme, bool dark, bool carouselReady);
void paintAuthHeroDecor(QPainter& painter, QSizeF size);

class AuthBackdrop : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT

  // "backdrop" (gradient and decoration), "scrim" or "hero" (gradient and the hero's circles).
  Q_PROPERTY(QString part READ part WRITE setPart NOTIFY inputsChanged)
  Q_PROPERTY(norvane::theme::ColorScheme colorScheme READ colorScheme WRITE setColorScheme NOTIFY inputsChanged)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY inputsChanged)
  Q_PROPERTY(bool carouselReady READ carouselReady WRITE setCarouselReady NOTIFY inputsChanged)

 public:
  explicit AuthBackdrop(QQuickItem* parent = nullptr);

  QString part() const { return part_; }
  void setPart(const QString& part);
  ColorScheme colorScheme() const { return scheme_; }
  void setColorScheme(const ColorScheme& scheme);
  bool dark() const { return dark_; }
  void setDark(bool dark);
  bool carouselReady() const { return ready_; }
  void setCarouselReady(bool ready);

  void paint(QPainter* painter) override;

 signals:
  void inputsChanged();

 private:
  void changed();

  QString part_ = QStringLiteral("backdrop");
  ColorScheme scheme_;
  bool dark_ = false;
  bool ready_ = false;
};

}  // namespace norvane::panel
