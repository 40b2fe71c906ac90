#include <gtest/gtest.h>

#include <QApplication>

#include "app/common/qt_leak_check.h"

// App tests run inside a (headless) application of the same kind as the
// client's (a widgets application: file dialogs and the tray need one), so
// that timers, the event loop and QML engines work as they do there.
int main(int argc, char** argv) {
  // Headless by default, drawn by the software renderer (no GPU here), unless
  // the caller chose otherwise.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qgetenv("QT_QUICK_BACKEND").isEmpty()) qputenv("QT_QUICK_BACKEND", "software");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
