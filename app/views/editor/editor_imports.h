// Where the editor page's import entries get their text: the body of a URL
// (whatever its status) or a picked file. The app's own sources are made by
// a factory its library registers; tests give stand-ins.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QJSValue>
#include <QObject>
#include <QUrl>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace norvane::editor {

class EditorSources {
 public:
  virtual ~EditorSources() = default;
  // The body of a GET of `url` through the app's download client; none when
  // the download failed (an error status still has its body).
  virtual QCoro::Task<std::optional<QByteArray>> fetch(QUrl url) = 0;
  // The bytes of a file the user picks; none when cancelled or unreadable.
  virtual std::optional<QByteArray> pick() = 0;
};

class EditorImports : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static EditorImports* instance();
  static EditorImports* create(QQmlEngine*, QJSEngine*);
  static void setSourcesFactory(std::shared_ptr<EditorSources> (*factory)());
  void setSources(std::shared_ptr<EditorSources> sources);

  // The URL field's check: "Value cannot be empty", "Value must be a url"
  // (http, https or ftp, in small letters, at the very start), or "".
  Q_INVOKABLE QString urlError(const QString& value) const;
  // Fetches `url` and calls `onText(text)` with its body as text (empty
  // without a body) while `owner` lives; nothing on a failed download.
  Q_INVOKABLE void fetchUrl(const QString& url, QObject* owner, QJSValue onText);
  // Lets the user pick a file and calls `onText(text)` with its contents.
  Q_INVOKABLE void pickFile(QObject* owner, QJSValue onText);

 private:
  EditorImports() = default;
  EditorSources* sources();

  std::shared_ptr<EditorSources> sources_;
};

}  // namespace norvane::editor
