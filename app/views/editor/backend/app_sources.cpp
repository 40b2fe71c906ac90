// The editor page's imports in the running app: a URL's body through the
// app's download client (its user agent and proxy choice; every status
// accepted), a file through the system's open dialog in the downloads folder.
#include "app/controller/app_controller.h"
#include "app/http/request.h"
#include "app/models/app_path.h"
#include "app/tools/picker.h"
#include "app/views/editor/editor_imports.h"

namespace norvane::editor {
namespace {

class AppSources final : public EditorSources {
 public:
  QCoro::Task<std::optional<QByteArray>> fetch(QUrl url) override {
    auto response = co_await Request::instance().getFileResponseForUrl(std::move(url));
    if (!response) co_return std::nullopt;
    co_return response->body.value_or(QByteArray());
  }
  std::optional<QByteArray> pick() override {
    const ControllerEnv& env = AppController::instance()->env();
    if (!env.fileDialogs) return std::nullopt;
    Picker picker(*env.fileDialogs, env.paths->downloadDirPath());
    auto picked = picker.pickerFile();
    if (!picked || !*picked) return std::nullopt;
    return (*picked)->bytes;
  }
};

std::shared_ptr<EditorSources> makeAppSources() { return std::make_shared<AppSources>(); }

// Registered when the app's library is loaded.
[[maybe_unused]] const bool registered = (EditorImports::setSourcesFactory(&makeAppSources), true);

}  // namespace
}  // namespace norvane::editor
