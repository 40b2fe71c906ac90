// The navigation shell's view of the app state (`HomeState` in QML): the
// items of the current width class, the highlighted position, the rail's
// settings and busy flag, and the width the rail takes.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <vector>

#include "app/models/view_state.h"
#include "app/providers/container.h"

class QQmlEngine;
class QJSEngine;

namespace norvane {

// Where a page's view is found: its module's QML file, or "" for a page
// whose module is not part of this build (the shell shows an empty page).
QString pageSource(PageLabel label);

// The first position of `label` among `items`; -1 when none has it.
int pageIndexOf(const std::vector<NavigationItem>& items, PageLabel label);

class HomeState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  // Each entry: {label, glyph, keep, source}.
  Q_PROPERTY(QVariantList items READ items NOTIFY navigationChanged)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY navigationChanged)
  Q_PROPERTY(QString pageLabel READ pageLabel NOTIFY navigationChanged)
  Q_PROPERTY(bool isMobile READ isMobile NOTIFY navigationChanged)
  Q_PROPERTY(bool showLabel READ showLabel NOTIFY settingsChanged)
  Q_PROPERTY(bool isAnimateToPage READ isAnimateToPage NOTIFY settingsChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  // True while the account's subscription is imported; set by the account
  // session, which owns that flag.
  Q_PROPERTY(
      bool isImportingSubscribe READ isImportingSubscribe WRITE setImportingSubscribe NOTIFY importingSubscribeChanged)

 public:
  static HomeState* instance();
  static HomeState* create(QQmlEngine*, QJSEngine*);
  static void registerQmlTypes();

  QVariantList items() const;
  int currentIndex() const;
  QString pageLabel() const;
  bool isMobile() const;
  bool showLabel() const;
  bool isAnimateToPage() const;
  bool loading() const;
  bool isImportingSubscribe() const { return importingSubscribe_; }
  void setImportingSubscribe(bool on);

  // Position of the first shown item with that label, -1 when none.
  Q_INVOKABLE int pageIndex(const QString& label) const;
  // Stores the rail's width: the view width minus the page area's width.
  Q_INVOKABLE void updateSideBarWidth(double viewWidth, double pageAreaWidth);

 signals:
  void navigationChanged();
  void settingsChanged();
  void loadingChanged();
  void importingSubscribeChanged();
  // The rail's settings button, for the tools and settings screens.
  void toolsSettingsRequested();

 private:
  explicit HomeState(ProviderContainer& container);

  ProviderContainer& container_;
  std::vector<Subscription> subscriptions_;
  bool importingSubscribe_ = false;
};

}  // namespace norvane
