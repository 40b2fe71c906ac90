// The app's one window: hidden until the UI shows it, it embeds the QML engine
// that runs the App module, and carries the method channels and plug-ins.
#pragma once

#include <QQuickView>

namespace norvane {

class LoginItem;
class MethodChannels;

class MainWindow : public QQuickView {
 public:
  // Default size of the app's window.
  static constexpr QSize kDefaultSize{945, 690};

  MainWindow();
  ~MainWindow() override;

  // Set-up once the window exists: loads the App module's root into the
  // engine, serves "launch_at_startup" and registers the plug-ins. The window
  // stays hidden. Answers false when the App module failed to load.
  bool awakeFromNib(MethodChannels& channels, LoginItem& loginItem);

 private:
  MethodChannels* channels_ = nullptr;
};

}  // namespace norvane
