// The state and operations of the edit-profile view for one stored profile:
// the fields' first values and checks, the file row (its description and
// the pending content from an upload or an accepted editor text), the text
// the editor opens with, the core's check of an editor text, and Save.
// Nothing is stored before Save.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "app/models/profile.h"
#include "app/models/runtime.h"

namespace norvane::profiles {

class ProfilesBackend;

class ProfileEditForm : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Setting it loads the stored profile and its file's description.
  Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY loaded)
  Q_PROPERTY(QString label READ label NOTIFY loaded)
  Q_PROPERTY(QString url READ url NOTIFY loaded)
  // Whether the stored profile has a URL (the URL, auto-update and interval rows).
  Q_PROPERTY(bool isSubscription READ isSubscription NOTIFY loaded)
  // The interval in whole minutes, as text.
  Q_PROPERTY(QString interval READ interval NOTIFY loaded)
  Q_PROPERTY(bool autoUpdate READ autoUpdate WRITE setAutoUpdate NOTIFY autoUpdateChanged)
  // The editor's title: the stored label, else the id.
  Q_PROPERTY(QString editorTitle READ editorTitle NOTIFY loaded)
  Q_PROPERTY(bool hasFile READ hasFile NOTIFY fileChanged)
  // "12.5KB  ·  3 minutes ago".
  Q_PROPERTY(QString fileDesc READ fileDesc NOTIFY fileChanged)
  Q_PROPERTY(bool hasPendingFile READ hasPendingFile NOTIFY fileChanged)

 public:
  explicit ProfileEditForm(QObject* parent = nullptr);

  QString profileId() const { return QString::fromStdString(profile_.id); }
  void setProfileId(const QString& id);
  QString label() const { return QString::fromStdString(profile_.label.value_or(std::string())); }
  QString url() const { return QString::fromStdString(profile_.url); }
  bool isSubscription() const { return !profile_.url.empty(); }
  QString interval() const;
  bool autoUpdate() const { return autoUpdate_; }
  void setAutoUpdate(bool value);
  QString editorTitle() const;
  bool hasFile() const { return fileInfo_.has_value(); }
  QString fileDesc() const;
  bool hasPendingFile() const { return fileData_.has_value(); }

  // The fields' checks: the message, or "" when the text passes.
  Q_INVOKABLE QString nameError(const QString& text) const;
  Q_INVOKABLE QString urlError(const QString& text) const;
  Q_INVOKABLE QString intervalError(const QString& text) const;

  // Takes a picked file as the pending content (a failure is a notice).
  Q_INVOKABLE void upload();
  // The text the editor opens with: the last accepted editor text, else the
  // stored file's text.
  Q_INVOKABLE QString editorContent();
  Q_INVOKABLE bool equalsEditorContent(const QString& text) const { return text == editorContent_.value_or(QString()); }
  // Has the core check an editor text: a refusal is shown in a message
  // dialog; `onPassed()` is called when it passes and `owner` still lives.
  Q_INVOKABLE void checkEditorText(const QString& text, QObject* owner, QJSValue onPassed);
  // An editor text accepted: the pending content and the editor's next text.
  Q_INVOKABLE void acceptEditorText(const QString& text);
  // The message dialog with `text`: `onAnswer(true | false | undefined)`.
  Q_INVOKABLE void ask(const QString& text, QObject* owner, QJSValue onAnswer);
  // Save with the fields' texts (already checked): `onDone(closes)`, where
  // closes is false when the pending content was refused.
  Q_INVOKABLE void save(const QString& label, const QString& url, bool autoUpdate, const QString& interval,
                        QObject* owner, QJSValue onDone);

 signals:
  void loaded();
  void autoUpdateChanged();
  void fileChanged();

 private:
  QCoro::Task<> saveAsync(Profile edited, QPointer<QObject> owner, QJSValue onDone);
  void setPendingFile(QByteArray bytes);

  Profile profile_;
  bool autoUpdate_ = false;
  std::optional<FileInfo> fileInfo_;
  std::optional<QByteArray> fileData_;
  std::optional<QString> editorContent_;
};

}  // namespace norvane::profiles
