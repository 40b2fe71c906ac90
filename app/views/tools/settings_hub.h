// The settings hub's view of the app state (`SettingsHub` in QML): the
// language setting with its choices, whether the developer row is shown,
// and the navigation pages listed under "More".
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <vector>

#include "app/providers/container.h"

namespace norvane::tools {

class SettingsHub : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // The stored locale text ("zh_CN"), "" when the system language is used.
  Q_PROPERTY(QString locale READ locale NOTIFY changed)
  // The language dialog's choices in order: "" (Default), then the locales.
  Q_PROPERTY(QStringList localeOptions READ localeOptions CONSTANT)
  Q_PROPERTY(bool developerMode READ developerMode NOTIFY changed)
  // One map per "More" item: label, glyph, description (a message key or
  // ""), source (the page's QML file, "" when not built) and sideSheet
  // (true for the resources page, which opens as a side sheet).
  Q_PROPERTY(QVariantList moreItems READ moreItems NOTIFY changed)

 public:
  explicit SettingsHub(QObject* parent = nullptr);
  SettingsHub(ProviderContainer& container, QObject* parent);

  QString locale() const;
  QStringList localeOptions() const;
  bool developerMode() const;
  QVariantList moreItems() const;

  // Stores the dialog's answer: a locale text, or "" / nothing for Default.
  Q_INVOKABLE void setLocale(const QVariant& locale);

 signals:
  void changed();

 private:
  ProviderContainer& container_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::tools
