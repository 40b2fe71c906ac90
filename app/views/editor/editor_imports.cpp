/*
 * Hands text from a URL or a picked file to a QML callback, through one object shared by the whole
 * process. Both kinds of text come from a single source object, either set directly or made by the
 * registered factory on first use; with neither, a request does nothing. The bytes are read as
 * UTF-8.
 */
#include "app/views/editor/editor_imports.h"

#include <QPointer>
#include <QQmlEngine>

#include "app/l10n/app_localizations.h"
#include "app/models/format.h"

namespace norvane::editor {
namespace {

std::shared_ptr<EditorSources> (*sourcesFactory)() = nullptr;

// The parameters are taken by value because they must outlive the suspension at co_await; the
// QPointer turns null if the owner is destroyed meanwhile.
QCoro::Task<> deliver(QCoro::Task<std::optional<QByteArray>> fetching, QPointer<QObject> owner, QJSValue onText) {
  const std::optional<QByteArray> body = co_await std::move(fetching);
  // A page closed meanwhile is not touched.
  if (!body || !owner || !onText.isCallable()) co_return;
  onText.call({QString::fromUtf8(*body)});
}

}  // namespace

EditorImports* EditorImports::instance() {
  static EditorImports* imports = new EditorImports();
  return imports;
}

EditorImports* EditorImports::create(QQmlEngine*, QJSEngine*) {
  // Keeps the engine from deleting the object, which instance() goes on handing out.
  QQmlEngine::setObjectOwnership(instance(), QQmlEngine::CppOwnership);
  return instance();
}

void EditorImports::setSourcesFactory(std::shared_ptr<EditorSources> (*factory)()) { sourcesFactory = factory; }

void EditorImports::setSources(std::shared_ptr<EditorSources> sources) { sources_ = std::move(sources); }

EditorSources* EditorImports::sources() {
  if (!sources_ && sourcesFactory) sources_ = sourcesFactory();
  return sources_.get();
}

QString EditorImports::urlError(const QString& value) const {
  const QString label = appLocalizations().value();
  if (value.isEmpty()) return appLocalizations().emptyTip(label);
  if (!isUrl(value.toStdString())) return appLocalizations().urlTip(label);
  return {};
}

void EditorImports::fetchUrl(const QString& url, QObject* owner, QJSValue onText) {
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without being
  // awaited.
  if (EditorSources* from = sources()) deliver(from->fetch(QUrl(url)), owner, std::move(onText));
}

void EditorImports::pickFile(QObject* owner, QJSValue onText) {
  EditorSources* from = sources();
  if (!from) return;
  const std::optional<QByteArray> bytes = from->pick();
  if (bytes && owner && onText.isCallable()) onText.call({QString::fromUtf8(*bytes)});
}

}  // namespace norvane::editor
