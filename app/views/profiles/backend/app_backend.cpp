// The page's services in the running app: the controller's profile
// operations, guarded runner, dialogs and notices, the app's paths and the
// system's save dialog and clipboard.
#include <qcoro/qcorofuture.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QtConcurrent/QtConcurrentRun>

#include "app/builder/config_builder.h"
#include "app/common/app_error.h"
#include "app/controller/app_controller.h"
#include "app/core/core_controller.h"
#include "app/http/request.h"
#include "app/models/app_path.h"
#include "app/profiles/profile_files.h"
#include "app/tools/picker.h"
#include "app/views/profiles/backend/operations_backend.h"

namespace norvane::profiles {
namespace {

// Adds the services that need the running app to those of OperationsBackend. Both classes keep
// references to the controller or to objects obtained from it, so the controller must outlive the
// backend.
class AppBackend final : public OperationsBackend {
 public:
  explicit AppBackend(AppController& controller)
      : OperationsBackend(controller.profileOperations(), controller.container(), controller.operationsHost(),
                          *controller.env().paths),
        controller_(controller) {}

  QCoro::Task<std::optional<bool>> showMessage(QString text) override {
    return controller_.showMessage(std::move(text));
  }
  Outcome<std::optional<QString>> saveFile(const QString& name, const QByteArray& bytes) override {
    const ControllerEnv& env = controller_.env();
    // The dialogs are optional in the environment; a missing one is answered with an error text
    // before the pointer is dereferenced. pickFile does the same.
    if (!env.fileDialogs) return std::unexpected(QStringLiteral("no file dialog"));
    Picker picker(*env.fileDialogs, env.paths->downloadDirPath());
    return picker.saveFile(name, bytes);
  }
  void copyText(const QString& text) override { QGuiApplication::clipboard()->setText(text); }
  QCoro::Task<QString> validateConfig(QString text) override {
    // The result is the text the core answered with, and an empty string stands for a passed
    // check, so callers test for emptiness.
    auto answer = co_await controller_.env().core->validateConfig(text.toStdString());
    // An unanswered check counts as passed.
    co_return answer ? QString::fromStdString(*answer) : QString();
  }
  QCoro::Task<Outcome<Profile>> saveProfileFile(Profile profile, QByteArray bytes) override {
    const ControllerEnv& env = controller_.env();
    ProfileFiles files(*env.paths, Request::instance(), *env.core);
    // Awaited here rather than returning the task directly: files is a local that must stay alive
    // in this coroutine's frame until the save has finished.
    co_return co_await files.saveFile(std::move(profile), std::move(bytes));
  }
  Outcome<std::optional<PickedFile>> pickFile() override {
    const ControllerEnv& env = controller_.env();
    if (!env.fileDialogs) return std::unexpected(QStringLiteral("no file dialog"));
    Picker picker(*env.fileDialogs, env.paths->downloadDirPath());
    return picker.pickerFile();
  }
  QCoro::Task<QString> previewText(std::string id) override {
    Json tree = co_await controller_.configBuilder().getConfigMap(std::move(id));
    // Encoding runs on a pool thread so that a large configuration does not block the calling
    // thread. The tree is moved into the lambda, which leaves the worker with its own data and
    // nothing shared with this coroutine.
    auto encoding = QtConcurrent::run([tree = std::move(tree)] { return ConfigBuilder::encodeYaml(tree); });
    const std::string text = co_await encoding;
    co_return QString::fromStdString(text);
  }

 private:
  AppController& controller_;
};

// The controller is looked up when the factory is called, not when it is registered below, so it
// has to exist by that call.
std::shared_ptr<ProfilesBackend> makeAppBackend() { return std::make_shared<AppBackend>(*AppController::instance()); }

// Registered when the app's library is loaded.
[[maybe_unused]] const bool registered = (ProfileActions::setBackendFactory(&makeAppBackend), true);

}  // namespace
}  // namespace norvane::profiles
