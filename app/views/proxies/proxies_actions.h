// The app operations the proxies screens call, in one place: the current
// group, the node choice, the open groups, delay tests, notices and the
// providers' refreshes. The app
// runs them through its controller; tests install their own.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/app_error.h"
#include "app/core/channel_records.h"
#include "app/models/runtime.h"
#include "app/operations/operations_host.h"
#include "app/tools/picker.h"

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

  // The providers view's services; by default they do nothing and answer
  // no record, no error and no file.
  // The core refreshes the provider from its source: its error, "" on success.
  virtual QCoro::Task<QString> updateExternalProvider(std::string name);
  // The core's record of the provider; none when it has no such provider.
  virtual QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(std::string name);
  // The core loads the provider from `content`: its error, "" on success.
  virtual QCoro::Task<QString> sideLoadExternalProvider(std::string name, std::string content);
  // Replaces the stored provider of the same name (none changes nothing).
  virtual void setProvider(const std::optional<ExternalProvider>& provider);
  // The proxy groups read again after the controller's debounce.
  virtual void updateGroupsDebounce();
  // The app's guarded runner (a failure a notice when silent, else a dialog).
  virtual QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options);
  // The message dialog titled "tip" with Cancel and Confirm.
  virtual QCoro::Task<std::optional<bool>> showMessage(QString text);
  // The open dialog: the picked file with its bytes; none on cancel.
  virtual Outcome<std::optional<PickedFile>> pickFile();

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
