/*
 * Gathers the page label, the route, the standalone flag and the app state into one `open` result.
 * Each input stores its own flag and ends in recompute, the one place that writes `open_` and
 * signals it. Whether the page is selected depends on both its label and the shell's current page,
 * so a change of either passes through readSelected first.
 */
#include "app/views/connection/page_gate.h"

#include <QGuiApplication>

#include "app/enum/enum_words.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"

namespace norvane::connection {

PageGate::PageGate(QObject* parent) : QObject(parent) {
  pageSubscription_ =
      appContainer().listen(currentPageLabelProvider(), [this](const PageLabel&, const PageLabel&) { readSelected(); });
  // Only reported changes count: until the first one the app is taken as resumed.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { setResumed(state == Qt::ApplicationActive); });
}

void PageGate::setPageLabel(const QString& label) {
  if (label == pageLabel_) return;
  pageLabel_ = label;
  emit pageLabelChanged();
  // The shell may already be on this page, and then no page change would follow to select it.
  readSelected();
}

void PageGate::setRouteCurrent(bool current) {
  if (current == routeCurrent_) return;
  routeCurrent_ = current;
  emit routeCurrentChanged();
  recompute();
}

void PageGate::setStandalone(bool standalone) {
  if (standalone == standalone_) return;
  standalone_ = standalone;
  emit standaloneChanged();
  recompute();
}

void PageGate::setResumed(bool resumed) {
  resumed_ = resumed;
  recompute();
}

void PageGate::readSelected() {
  const auto current = appContainer().read(currentPageLabelProvider());
  selected_ = !pageLabel_.isEmpty() && pageLabel_.toStdString() == enumName(current);
  recompute();
}

void PageGate::recompute() {
  const bool open = (selected_ || standalone_) && routeCurrent_ && resumed_;
  if (open == open_) return;
  // Stored before the signal, so a slot that reads `open` gets the new value.
  open_ = open;
  emit openChanged();
}

}  // namespace norvane::connection
