// The theme settings as the theme page and the sign-in frame's colour dialog
// show them (`ThemeSettings` in QML): every field of the theme record, each
// write a copy of it with that field changed, and the colour list's edits.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <vector>

#include "app/providers/container.h"

namespace norvane::config {

class ThemeSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // "system", "light" or "dark".
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
  // The seed colour as a 32-bit ARGB number; null for the system colour.
  Q_PROPERTY(QVariant primaryColor READ primaryColor NOTIFY changed)
  // The colour list, 32-bit ARGB numbers in the order shown.
  Q_PROPERTY(QVariantList colors READ colors NOTIFY changed)
  // The colour grid's choices: null (the system colour), then the list.
  Q_PROPERTY(QVariantList choices READ choices NOTIFY changed)
  Q_PROPERTY(QString schemeVariant READ schemeVariant NOTIFY changed)
  Q_PROPERTY(QStringList schemeVariants READ schemeVariants CONSTANT)
  Q_PROPERTY(bool pureBlack READ pureBlack NOTIFY changed)
  Q_PROPERTY(bool textScaleEnabled READ textScaleEnabled NOTIFY changed)
  Q_PROPERTY(double textScale READ textScale NOTIFY changed)
  // Primary colour, colour list and variant all at their defaults.
  Q_PROPERTY(bool colorsAtDefaults READ colorsAtDefaults NOTIFY changed)

 public:
  explicit ThemeSettings(QObject* parent = nullptr);
  ThemeSettings(ProviderContainer& container, QObject* parent);

  QString themeMode() const;
  QVariant primaryColor() const;
  QVariantList colors() const;
  QVariantList choices() const;
  QString schemeVariant() const;
  QStringList schemeVariants() const;
  bool pureBlack() const;
  bool textScaleEnabled() const;
  double textScale() const;
  bool colorsAtDefaults() const;

  Q_INVOKABLE void setThemeMode(const QString& mode);
  // A number chooses that colour; null or undefined the system colour.
  Q_INVOKABLE void setPrimaryColor(const QVariant& argb);
  // Nothing for an absent answer (the dialog closed without a choice).
  Q_INVOKABLE void setSchemeVariant(const QVariant& variant);
  Q_INVOKABLE void setPureBlack(bool on);
  Q_INVOKABLE void setTextScaleEnabled(bool on);
  Q_INVOKABLE void setTextScale(double scale);
  // Appends the colour; false (nothing written) when the list holds it.
  Q_INVOKABLE bool addColor(double argb);
  Q_INVOKABLE void deleteColor(double argb);
  Q_INVOKABLE void resetColors();

  // The colour as the theme reads it (an ARGB number or null for none).
  Q_INVOKABLE QColor color(const QVariant& argb) const;
  // The colour as a 32-bit ARGB number, its alpha kept.
  Q_INVOKABLE double argb(const QColor& color) const;
  Q_INVOKABLE int columns(double width) const;
  Q_INVOKABLE double side(double width) const;

 signals:
  void changed();

 private:
  template <class F>
  void change(F&& edit);

  ProviderContainer& container_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::config
