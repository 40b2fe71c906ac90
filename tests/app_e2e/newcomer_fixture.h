// What the newcomer tests do on the window beside the program fixture's
// own: the settings hub opened from the rail, a menu entry clicked, the
// texts of the visible items of one name, an item inside a row.
#pragma once

#include "tests/app_e2e/app_fixture.h"

namespace norvane::testing {

class NewcomerFixture : public AppFixture {
 protected:
  void openHub() {
    clickNamed(QStringLiteral("settingsButton"));
    ASSERT_TRUE(waitForItem(QStringLiteral("toolsView"))) << shownNames().toStdString();
  }
  // The open menu's entry showing `label`.
  void clickEntry(const QString& label) {
    QQuickItem* entry = waitForText(QStringLiteral("entryLabel"), label, 5000);
    ASSERT_TRUE(entry) << shownNames().toStdString();
    clickSettled(entry);
  }
  // The texts of the visible items named `name`, joined by line feeds.
  QString textsOf(const QString& name) const {
    QStringList texts;
    for (QQuickItem* item : items(name)) texts << item->property("text").toString();
    return texts.join(QLatin1Char('\n'));
  }
  // The one visible item named `name` inside the first visible `row`.
  QQuickItem* inRow(const QString& row, const QString& name) const {
    const QList<QQuickItem*> rows = items(row);
    QList<QQuickItem*> found;
    if (!rows.isEmpty()) collect(rows.first(), name, &found);
    return found.isEmpty() ? nullptr : found.first();
  }
};

}  // namespace norvane::testing
