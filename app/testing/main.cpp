#include <gtest/gtest.h>

#include <QGuiApplication>

// App tests run inside a (headless) GUI application so that timers, the
// event loop and QML engines work as they do in the client.
int main(int argc, char** argv) {
  // Headless by default, drawn by the software renderer (no GPU here), unless
  // the caller chose otherwise.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qgetenv("QT_QUICK_BACKEND").isEmpty()) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
