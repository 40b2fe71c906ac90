// The application page's and the developer page's state (`ApplicationSettings`
// and `DeveloperTools` in QML): the app's own switches, each written as a
// copy of the settings with that one field changed, and the developer's test
// actions.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <vector>

#include "app/providers/container.h"

namespace norvane::config {

class ApplicationSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // minimizeOnExit, autoLaunch, silentLaunch, autoRun, isAnimateToPage,
  // openLogs, closeConnections, onlyStatisticsProxy, autoCheckUpdate.
  Q_PROPERTY(QVariantMap values READ values NOTIFY changed)

 public:
  explicit ApplicationSettings(QObject* parent = nullptr);
  ApplicationSettings(ProviderContainer& container, QObject* parent);

  QVariantMap values() const;
  // Writes one of the `values` by name; another name changes nothing.
  Q_INVOKABLE void write(const QString& name, const QVariant& value);

 signals:
  void changed();

 private:
  ProviderContainer& container_;
  Subscription subscription_;
};

class DeveloperTools : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(bool developerMode READ developerMode WRITE setDeveloperMode NOTIFY changed)
  // The app-wide busy indicator.
  Q_PROPERTY(bool loading READ loading NOTIFY changed)

 public:
  // Entries one "Logs test" adds.
  static constexpr int kTestLogs = 1000;

  explicit DeveloperTools(QObject* parent = nullptr);
  DeveloperTools(ProviderContainer& container, QObject* parent);

  bool developerMode() const;
  void setDeveloperMode(bool on);
  bool loading() const;

  // kTestLogs info entries "[0]"… "[999]", each followed by a random text,
  // stamped now: into the app's log file and the log list at once.
  Q_INVOKABLE void addTestLogs();
  Q_INVOKABLE void toggleLoading();
  // The stored preferences cleared and the settings in memory back to the
  // built-in defaults.
  Q_INVOKABLE void clearData();

 signals:
  void changed();

 private:
  ProviderContainer& container_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace norvane::config
