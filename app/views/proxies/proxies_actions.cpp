/*
 * Chooses which operations object the proxies screens reach and supplies harmless answers when
 * none is set. Callers ask `current()` again for each operation, so a replacement takes effect
 * from the next call on. The provider operations have default bodies here, so an implementation
 * need override only those it supports.
 */
#include "app/views/proxies/proxies_actions.h"

#include "app/common/app_error.h"

namespace norvane::proxies {
namespace {

// Until the app installs its operations (and in programs without them),
// nothing runs.
class NoActions final : public ProxiesActions {
 public:
  std::optional<std::string> getCurrentGroupName() override { return std::nullopt; }
  void updateCurrentGroupName(const std::string&) override {}
  void updateCurrentSelectedMap(const std::string&, const std::string&) override {}
  void changeProxyDebounce(const std::string&, const std::string&) override {}
  void updateCurrentUnfoldSet(const std::set<std::string>&) override {}
  QCoro::Task<> delayTest(std::vector<Proxy>, std::optional<std::string>) override { co_return; }
  QCoro::Task<> proxyDelayTest(Proxy, std::optional<std::string>) override { co_return; }
  void showNotifier(const QString&) override {}
};

// Neither pointer owns its object; whoever sets one must clear or replace it before the object
// dies.
ProxiesActions* installed = nullptr;
ProxiesActions* appActions = nullptr;

}  // namespace

QCoro::Task<QString> ProxiesActions::updateExternalProvider(std::string) { co_return QString(); }
QCoro::Task<std::optional<ExternalProvider>> ProxiesActions::getExternalProvider(std::string) {
  co_return std::nullopt;
}
QCoro::Task<QString> ProxiesActions::sideLoadExternalProvider(std::string, std::string) { co_return QString(); }
void ProxiesActions::setProvider(const std::optional<ExternalProvider>&) {}
void ProxiesActions::updateGroupsDebounce() {}
// The step is dropped without being called, so nothing inside it happens, and false reports that
// it did not succeed.
QCoro::Task<bool> ProxiesActions::safeRun(OperationStep, SafeRunOptions) { co_return false; }
QCoro::Task<std::optional<bool>> ProxiesActions::showMessage(QString) { co_return std::nullopt; }
Outcome<std::optional<PickedFile>> ProxiesActions::pickFile() { return std::nullopt; }

ProxiesActions& ProxiesActions::current() {
  // Built on the first call and kept until the program exits, so the fallback reference stays
  // valid between calls.
  static NoActions none;
  // An installed object wins over the app's, whichever was set first.
  if (installed) return *installed;
  return appActions ? *appActions : none;
}

void ProxiesActions::install(ProxiesActions* actions) { installed = actions; }

bool ProxiesActions::setAppActions(ProxiesActions* actions) {
  appActions = actions;
  return true;
}

}  // namespace norvane::proxies
