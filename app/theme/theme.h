// The theme in effect, for QML (`import Norvane.Theme`, singleton `Theme`):
// the current colour scheme and text scale, made from the theme settings
// and the platform's brightness and text factor, and the colour helpers.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QVariantMap>

#include "app/theme/color_scheme.h"

class QQmlEngine;
class QJSEngine;

namespace norvane {
struct ThemeProps;
}

namespace norvane::theme {

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Inputs: the settings and what the platform reports.
  Q_PROPERTY(QColor seedColor READ seedColor WRITE setSeedColor NOTIFY inputsChanged)
  Q_PROPERTY(QString schemeVariant READ schemeVariant WRITE setSchemeVariant NOTIFY inputsChanged)
  Q_PROPERTY(QString themeMode READ themeMode WRITE setThemeMode NOTIFY inputsChanged)
  Q_PROPERTY(bool pureBlack READ pureBlack WRITE setPureBlack NOTIFY inputsChanged)
  Q_PROPERTY(bool systemDark READ systemDark WRITE setSystemDark NOTIFY inputsChanged)
  Q_PROPERTY(bool textScaleEnabled READ textScaleEnabled WRITE setTextScaleEnabled NOTIFY inputsChanged)
  Q_PROPERTY(double textScaleSetting READ textScaleSetting WRITE setTextScaleSetting NOTIFY inputsChanged)
  Q_PROPERTY(double systemTextScale READ systemTextScale WRITE setSystemTextScale NOTIFY inputsChanged)
  // Outputs.
  Q_PROPERTY(bool dark READ dark NOTIFY themeChanged)
  Q_PROPERTY(norvane::theme::ColorScheme colorScheme READ colorScheme NOTIFY themeChanged)
  Q_PROPERTY(double textScale READ textScale NOTIFY themeChanged)
  // Sizes that follow the text grow at half its rate: `16 * Theme.apFactor`.
  Q_PROPERTY(double apFactor READ apFactor NOTIFY themeChanged)
  // The common components' styles in this theme (`Theme.components.card.radius`).
  Q_PROPERTY(QVariantMap components READ components NOTIFY themeChanged)

 public:
  // The one instance the app feeds; QML engines share it (the constructor is
  // private so that QML uses create()).
  static Theme* instance();
  static Theme* create(QQmlEngine*, QJSEngine*);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();

  // Takes the settings' seed, variant, mode, pure black and text scale.
  void applyThemeProps(const ThemeProps& props);

  QColor seedColor() const { return seed_; }
  void setSeedColor(const QColor& color);
  QString schemeVariant() const { return variant_; }
  void setSchemeVariant(const QString& variant);
  QString themeMode() const { return mode_; }
  void setThemeMode(const QString& mode);
  bool pureBlack() const { return pureBlack_; }
  void setPureBlack(bool on);
  bool systemDark() const { return systemDark_; }
  void setSystemDark(bool dark);
  bool textScaleEnabled() const { return textScaleEnabled_; }
  void setTextScaleEnabled(bool on);
  double textScaleSetting() const { return textScaleSetting_; }
  void setTextScaleSetting(double scale);
  double systemTextScale() const { return systemTextScale_; }
  void setSystemTextScale(double factor);

  bool dark() const { return scheme_.dark; }
  const ColorScheme& colorScheme() const { return scheme_; }
  double textScale() const { return textScale_; }
  double apFactor() const;
  QVariantMap components() const { return components_; }

  // The scheme that `seed` would give in the current brightness and variant
  // (an invalid colour means the default accent).
  Q_INVOKABLE norvane::theme::ColorScheme schemeForSeed(const QColor& seed) const;
  // "mobile" up to 600, "laptop" up to 840, "desktop" above.
  Q_INVOKABLE QString viewModeForWidth(double width) const;
  // `color` at `opacity` (0..1) composited over `base`.
  Q_INVOKABLE QColor blend(const QColor& color, const QColor& base, double opacity) const;
  Q_INVOKABLE QColor withOpacity(const QColor& color, double opacity) const;
  Q_INVOKABLE QColor opacity0(const QColor& color) const;
  Q_INVOKABLE QColor opacity10(const QColor& color) const;
  Q_INVOKABLE QColor opacity15(const QColor& color) const;
  Q_INVOKABLE QColor opacity30(const QColor& color) const;
  Q_INVOKABLE QColor opacity38(const QColor& color) const;
  Q_INVOKABLE QColor opacity50(const QColor& color) const;
  Q_INVOKABLE QColor opacity60(const QColor& color) const;
  Q_INVOKABLE QColor opacity80(const QColor& color) const;
  Q_INVOKABLE QColor lighten(const QColor& color, double amount) const;
  Q_INVOKABLE QColor darken(const QColor& color, int amount = 10) const;
  // Towards black in the light theme, towards white in the dark one.
  Q_INVOKABLE QColor blendDarken(const QColor& color, double factor) const;
  Q_INVOKABLE QString hex(const QColor& color) const;

 signals:
  void inputsChanged();
  void themeChanged();

 private:
  Theme();
  template <typename T>
  void setInput(T& field, const T& value);
  void rebuild();

  QColor seed_;
  QString variant_ = QStringLiteral("content");
  QString mode_ = QStringLiteral("system");
  bool pureBlack_ = false;
  bool systemDark_ = false;
  bool textScaleEnabled_ = false;
  double textScaleSetting_ = 1.0;
  double systemTextScale_ = 1.0;
  ColorScheme scheme_;
  QVariantMap components_;
  double textScale_ = 1.0;
};

}  // namespace norvane::theme
