#include <gtest/gtest.h>

#include <QGuiApplication>

// App tests run inside a (headless) GUI application so that timers, the
// event loop and QML engines work as they do in the client.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
