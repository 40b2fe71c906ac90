// Whether a live page can be seen: it is the shell's current page (or opened
// by itself), its route is the top-most one and the app is in the foreground. `open` changes only
// when the result of the three flags changes.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

#include "app/providers/container.h"

namespace norvane::connection {

class PageGate : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The page's label ("connections", "requests", "logs").
  Q_PROPERTY(QString pageLabel READ pageLabel WRITE setPageLabel NOTIFY pageLabelChanged)
  // Whether the route holding the page is the top-most one; set by the page.
  Q_PROPERTY(bool routeCurrent READ routeCurrent WRITE setRouteCurrent NOTIFY routeCurrentChanged)
  // The page is opened by itself over the shell (not one of the shell's
  // pages): the shell's current page does not matter.
  Q_PROPERTY(bool standalone READ standalone WRITE setStandalone NOTIFY standaloneChanged)
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)

 public:
  explicit PageGate(QObject* parent = nullptr);

  QString pageLabel() const { return pageLabel_; }
  void setPageLabel(const QString& label);
  bool routeCurrent() const { return routeCurrent_; }
  void setRouteCurrent(bool current);
  bool standalone() const { return standalone_; }
  void setStandalone(bool standalone);
  bool isOpen() const { return open_; }

  // The app's lifecycle: resumed (true) or not; before the first report the
  // app counts as resumed.
  void setResumed(bool resumed);

 signals:
  void pageLabelChanged();
  void routeCurrentChanged();
  void standaloneChanged();
  void openChanged();

 private:
  void readSelected();
  void recompute();

  QString pageLabel_;
  bool selected_ = false;
  bool routeCurrent_ = true;
  bool standalone_ = false;
  bool resumed_ = true;
  bool open_ = false;
  Subscription pageSubscription_;
};

}  // namespace norvane::connection
