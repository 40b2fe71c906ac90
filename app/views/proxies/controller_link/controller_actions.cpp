// The proxies screens' operations in the app: the app controller's. Part of
// the App library, which holds every component's objects, so the screens
// call the controller there; their tests run without it.
#include <QStringList>

#include "app/common/app_error.h"
#include "app/controller/app_controller.h"
#include "app/core/core_controller.h"
#include "app/models/app_path.h"
#include "app/operations/profile_operations.h"
#include "app/providers/delay_tester.h"
#include "app/views/proxies/proxies_actions.h"

namespace norvane::proxies {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The app controller's operations.
class ControllerActions final : public ProxiesActions {
 public:
  // A variant that holds no value becomes nullopt, so the screens can tell "no group" from a
  // group's name.
  std::optional<std::string> getCurrentGroupName() override {
    const QVariant name = controller().getCurrentGroupName();
    if (!name.isValid() || name.isNull()) return std::nullopt;
    return name.toString().toStdString();
  }
  void updateCurrentGroupName(const std::string& groupName) override {
    controller().updateCurrentGroupName(text(groupName));
  }
  void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) override {
    controller().updateCurrentSelectedMap(text(groupName), text(proxyName));
  }
  void changeProxyDebounce(const std::string& groupName, const std::string& proxyName) override {
    controller().changeProxyDebounce(text(groupName), text(proxyName));
  }
  // The set hands its names over sorted and without duplicates, so the controller's list has both
  // properties.
  void updateCurrentUnfoldSet(const std::set<std::string>& names) override {
    QStringList list;
    for (const auto& name : names) list.append(text(name));
    controller().updateCurrentUnfoldSet(list);
  }
  // Hands back the controller's own task instead of awaiting it, so there is no second coroutine
  // here and the moved arguments belong to the controller's call.
  QCoro::Task<> delayTest(std::vector<Proxy> proxies, std::optional<std::string> testUrl) override {
    return controller().delayTestAsync(std::move(proxies), std::move(testUrl));
  }
  // A single proxy goes straight to the delay tester; only the list version passes through the
  // controller.
  QCoro::Task<> proxyDelayTest(Proxy proxy, std::optional<std::string> testUrl) override {
    return controller().delayTester().proxyDelayTest(std::move(proxy), std::move(testUrl));
  }
  void showNotifier(const QString& message) override { controller().showNotifier(message); }
  QCoro::Task<QString> updateExternalProvider(std::string name) override {
    // Has to be awaited here, unlike the calls that return their task as it is, because the core's
    // std::string result must become a QString.
    co_return text(co_await controller().env().core->updateExternalProvider(std::move(name)));
  }
  QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(std::string name) override {
    return controller().env().core->getExternalProvider(std::move(name));
  }
  QCoro::Task<QString> sideLoadExternalProvider(std::string name, std::string content) override {
    // The core takes the content before the name, the reverse of this method's order. Both are
    // strings, so a swap would still compile.
    co_return text(co_await controller().env().core->sideLoadExternalProvider(std::move(content), std::move(name)));
  }
  void setProvider(const std::optional<ExternalProvider>& provider) override {
    controller().profileOperations().setProvider(provider);
  }
  void updateGroupsDebounce() override { controller().updateGroupsDebounce(); }
  QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options) override {
    return controller().safeRun(std::move(step), std::move(options));
  }
  QCoro::Task<std::optional<bool>> showMessage(QString message) override {
    return controller().showMessage(std::move(message));
  }
  Outcome<std::optional<PickedFile>> pickFile() override {
    const ControllerEnv& env = controller().env();
    // Checked before the pointer is dereferenced below. The lack of a dialog is an error for the
    // caller to show, distinct from a successful result without a file.
    if (!env.fileDialogs) return std::unexpected(QStringLiteral("no file dialog"));
    Picker picker(*env.fileDialogs, env.paths->downloadDirPath());
    return picker.pickerFile();
  }

 private:
  // Looked up anew for each call and dereferenced unchecked, so the app controller must exist
  // before a screen runs an operation. Registering needs no controller.
  static AppController& controller() { return *AppController::instance(); }
};

// Static storage keeps the registered pointer valid while the app runs. It stands before
// `registered` because objects of one source file are initialized in the order they are defined.
ControllerActions controllerActions;
// The variable exists so that the call runs during static initialization.
const bool registered = ProxiesActions::setAppActions(&controllerActions);

}  // namespace
}  // namespace norvane::proxies
