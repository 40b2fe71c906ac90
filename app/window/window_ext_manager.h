// The UI's side of the channel "window_ext": the host's quit request arrives
// as "shouldTerminate" and is handed to every listener in order.
#pragma once

#include <vector>

namespace norvane {

class MethodChannels;

class WindowExtListener {
 public:
  virtual ~WindowExtListener() = default;
  virtual void onShouldTerminate() = 0;
};

class WindowExtManager {
 public:
  static WindowExtManager& instance();

  // Serves "window_ext" on `channels` (the host's registry), in place of
  // any registry served before.
  void attach(MethodChannels& channels);
  // Stops serving the current registry, which must still exist.
  void detach();
  void addListener(WindowExtListener* listener);
  void removeListener(WindowExtListener* listener);

 private:
  MethodChannels* channels_ = nullptr;
  std::vector<WindowExtListener*> listeners_;
};

}  // namespace norvane
