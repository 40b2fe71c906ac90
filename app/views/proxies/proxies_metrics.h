// The heights the proxies views lay out with, at the theme's text scale, for
// QML (`ProxiesMetrics`): line heights of the text styles, the card height
// per card type and the group header height. They change with the text
// scale, and every view using them follows `changed`.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

#include "app/views/proxies/proxies_layout.h"

class QQmlEngine;
class QJSEngine;

namespace norvane::proxies {

// Line heights of the text theme's styles at the theme's current text scale.
LineHeights currentLineHeights();

class ProxiesMetrics : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double bodyMediumHeight READ bodyMediumHeight NOTIFY changed)
  Q_PROPERTY(double bodySmallHeight READ bodySmallHeight NOTIFY changed)
  Q_PROPERTY(double labelSmallHeight READ labelSmallHeight NOTIFY changed)
  Q_PROPERTY(double titleMediumHeight READ titleMediumHeight NOTIFY changed)
  Q_PROPERTY(double listHeaderHeight READ listHeaderHeight NOTIFY changed)

 public:
  static ProxiesMetrics* instance();
  static ProxiesMetrics* create(QQmlEngine*, QJSEngine*);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();

  double bodyMediumHeight() const { return lines_.bodyMedium; }
  double bodySmallHeight() const { return lines_.bodySmall; }
  double labelSmallHeight() const { return lines_.labelSmall; }
  double titleMediumHeight() const { return lines_.titleMedium; }
  double listHeaderHeight() const { return proxies::listHeaderHeight(lines_); }
  // The card height of a card type named "expand", "shrink" or "min".
  Q_INVOKABLE double itemHeight(const QString& cardType) const;
  const LineHeights& lines() const { return lines_; }

 signals:
  void changed();

 private:
  ProxiesMetrics();
  void refresh();

  double scale_ = 0;
  LineHeights lines_;
};

}  // namespace norvane::proxies
