// The UI library's entry point: the host calls it once its window, method
// channels and plug-ins exist; from there the UI decides what the window shows
// and when it appears.
#pragma once

#include <QUrl>

class QQuickView;

namespace norvane {

class MethodChannels;

struct HostBinding {
  QQuickView* window = nullptr;
  MethodChannels* channels = nullptr;
};

// The App module's root item, which the host's window loads.
QUrl appRootUrl();
// The import path under which the App module lies in the library's resources.
QString appImportPath();

void appMain(const HostBinding& host);

}  // namespace norvane
