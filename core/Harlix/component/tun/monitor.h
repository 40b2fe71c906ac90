// The network-change monitor (a route-netlink subscription to link, address
// and route changes, read by a thread of its own) and the default-interface
// monitor over it, which keeps the interface of the default route and tells
// its callbacks when it changes or is lost.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/tun/options.h"

namespace harlix::component::tun {

class NetworkUpdateMonitor {
 public:
  static Result<std::shared_ptr<NetworkUpdateMonitor>> New();
  ~NetworkUpdateMonitor();

  // Starts the reading thread.
  Error Start();
  Error Close();
  // Called from the monitor's thread after each batch of changes.
  void RegisterCallback(std::function<void()> callback);

 private:
  NetworkUpdateMonitor(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  void Run();

  int fd_, wake_fd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::function<void()>> callbacks_;
  std::atomic<bool> closed_{false};
};

class DefaultInterfaceMonitor {
 public:
  // A new default interface; null when it was lost.
  using Callback = std::function<void(const iface::InterfacePtr& now)>;

  DefaultInterfaceMonitor(std::shared_ptr<NetworkUpdateMonitor> network, std::shared_ptr<InterfaceFinder> finder);

  // Reads the current default interface and follows its changes.
  Error Start();
  Error Close();
  void RegisterCallback(Callback callback);
  // The interface to leave by ("" when none); the TUN's own is skipped.
  std::string DefaultInterfaceName() const;
  int DefaultInterfaceIndex() const;
  // The TUN device's index, so its own default route is never chosen.
  void SetSkipIndex(int index) { skip_index_.store(index); }

 private:
  void Check(bool notify);

  std::shared_ptr<NetworkUpdateMonitor> network_;
  std::shared_ptr<InterfaceFinder> finder_;
  mutable std::mutex mu_;
  std::string name_;
  int index_ = 0;
  std::shared_ptr<const std::vector<Callback>> callbacks_ = std::make_shared<std::vector<Callback>>();
  std::atomic<int> skip_index_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace harlix::component::tun
