// The app operations the proxies screens call, in one place: the current
// group, the node choice, the open groups, delay tests and notices. The app
// runs them through its controller; tests install their own.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/runtime.h"

namespace norvane::proxies {

class ProxiesActions {
 public:
  virtual ~ProxiesActions() = default;

  virtual std::optional<std::string> getCurrentGroupName() = 0;
  virtual void updateCurrentGroupName(const std::string& groupName) = 0;
  virtual void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) = 0;
  virtual void changeProxyDebounce(const std::string& groupName, const std::string& proxyName) = 0;
  virtual void updateCurrentUnfoldSet(const std::set<std::string>& names) = 0;
  virtual QCoro::Task<> delayTest(std::vector<Proxy> proxies, std::optional<std::string> testUrl) = 0;
  virtual QCoro::Task<> proxyDelayTest(Proxy proxy, std::optional<std::string> testUrl) = 0;
  virtual void showNotifier(const QString& text) = 0;

  // The installed operations, else the app's (the controller's, set by
  // app/views/proxies/controller_link), else operations that do nothing.
  static ProxiesActions& current();
  // Replaces the operations (null restores the app's); the caller keeps
  // `actions` alive while installed.
  static void install(ProxiesActions* actions);
  // The app's operations, set once at start-up; answers true.
  static bool setAppActions(ProxiesActions* actions);
};

}  // namespace norvane::proxies
