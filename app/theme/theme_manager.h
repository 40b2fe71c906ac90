// The root's theme manager (`ThemeManager` in QML, around the app's
// content): it hands the theme settings (mode, seed colour, variant, pure
// black, text scale) to the theme as they are now and at every change; on
// every theme rebuild it settles the effective text scale and makes the text
// measurer and the cache of derived colours for it; it gives its content a
// top inset and reports the content's size on every layout.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QFont>
#include <QHash>
#include <QQuickItem>
#include <functional>
#include <memory>

#include "app/models/view_state.h"
#include "app/providers/container.h"
#include "app/theme/client_theme.h"
#include "app/tools/measure.h"

namespace norvane::theme {

// The text theme's named styles ("bodyMedium", "titleSmall", …) at scale 1.
QHash<QString, QFont> textThemeFonts();

// The top inset the content gets: 20 when the system's exceeds 30 % of the
// window's height (a tall status area), else the system's.
double contentTopInset(double systemTopInset, double windowHeight);

class ThemeManager : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_CLASSINFO("DefaultProperty", "content")
  // The system's top inset (status area), given by the platform layer.
  Q_PROPERTY(double systemTopInset READ systemTopInset WRITE setSystemTopInset NOTIFY systemTopInsetChanged)
  Q_PROPERTY(double topInset READ topInset NOTIFY topInsetChanged)
  Q_PROPERTY(double textScale READ textScale NOTIFY rebuilt)
  // The content: laid out to fill the manager below the top inset.
  Q_PROPERTY(QQuickItem* content READ content WRITE setContent NOTIFY contentChanged)
  // The colours derived from this build, as the screens read them.
  Q_PROPERTY(QColor darken3PrimaryContainer READ darken3PrimaryContainer NOTIFY rebuilt)
  Q_PROPERTY(QColor darken2SecondaryContainer READ darken2SecondaryContainer NOTIFY rebuilt)

 public:
  explicit ThemeManager(QQuickItem* parent = nullptr);
  ~ThemeManager() override;

  // The measurer and derived colours of the latest build of any manager
  // (null before the first).
  static Measure* measure();
  static CommonTheme* commonTheme();
  // Where the content's size goes on every layout (the app controller's
  // view-size update); tests and the controller set it.
  static void setViewSizeSink(std::function<void(const ViewSize&)> sink);

  double systemTopInset() const { return systemTopInset_; }
  void setSystemTopInset(double inset);
  double topInset() const;
  double textScale() const { return textScale_; }
  QQuickItem* content() const { return content_; }
  void setContent(QQuickItem* item);
  QColor darken3PrimaryContainer() const;
  QColor darken2SecondaryContainer() const;

 signals:
  void systemTopInsetChanged();
  void topInsetChanged();
  void contentChanged();
  void rebuilt();
  // The available width and height, on every layout.
  void viewSizeReported(double width, double height);

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void updatePolish() override;

 private:
  void rebuild();

  double systemTopInset_ = 0;
  double textScale_ = 1;
  QQuickItem* content_ = nullptr;
  Subscription settings_;
};

}  // namespace norvane::theme
