// The main of a test that runs the program in its own process: a widget
// application (the tray's menu needs one) named as the program, headless and
// drawn by the software renderer unless the caller chose otherwise.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include "app/webview/web_engine_view.h"

namespace norvane::testing {

inline int runProgramTests(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qgetenv("QT_QUICK_BACKEND").isEmpty()) qputenv("QT_QUICK_BACKEND", "software");
  norvane::webview::prepareProcess();
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Norvane"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace norvane::testing
