// The main of the tests that start the Norvane program in their own process.
#include <gtest/gtest.h>

#include <QApplication>

// The host is a widget application (the tray's menu needs one).
int main(int argc, char** argv) {
  // Headless and drawn by the software renderer unless the caller chose otherwise.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qgetenv("QT_QUICK_BACKEND").isEmpty()) qputenv("QT_QUICK_BACKEND", "software");
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Norvane"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
