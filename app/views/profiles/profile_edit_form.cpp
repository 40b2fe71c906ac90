/*
 * Loads one stored profile into a form, takes changes from its fields, an upload or the editor,
 * and hands the result to the backend on save. setProfileId copies the profile into profile_;
 * setPendingFile, reached from upload and acceptEditorText, holds new content in fileData_.
 * saveAsync then takes one of three paths: pending content is written, a changed URL is
 * downloaded, and otherwise the fields are merged into the stored profile. Work that waits runs in
 * coroutines, which hold the form and the callback's owner through QPointer because either may be
 * destroyed meanwhile.
 */
#include "app/views/profiles/profile_edit_form.h"

#include <qcoro/qcorotimer.h>

#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <chrono>
#include <memory>

#include "app/common/app_error.h"
#include "app/l10n/app_localizations.h"
#include "app/models/format.h"
#include "app/views/profiles/profile_actions.h"

namespace norvane::profiles {
namespace {

ProfilesBackend& backend() { return ProfileActions::instance()->backend(); }

void answer(const QPointer<QObject>& owner, QJSValue callback, const QJSValueList& args) {
  // A view closed meanwhile is not touched.
  if (owner && callback.isCallable()) callback.call(args);
}

// Keeps three outcomes apart for the script: true, false, and undefined when there is no answer.
QJSValue toJs(std::optional<bool> value) { return value ? QJSValue(*value) : QJSValue(QJSValue::UndefinedValue); }

// The profile as stored now: the edit goes onto it, not onto the copy the
// view was opened with, so changes stored meanwhile (a node picked in the
// tray, an update's time) stay.
std::optional<Profile> storedNow(const std::string& id) { return ProfileActions::instance()->stored(id); }

}  // namespace

ProfileEditForm::ProfileEditForm(QObject* parent) : QObject(parent) {}

// An id that matches no stored profile leaves the form as it was and emits nothing.
void ProfileEditForm::setProfileId(const QString& id) {
  for (const Profile& p : backend().profiles()) {
    if (p.id != id.toStdString()) continue;
    profile_ = p;
    autoUpdate_ = p.autoUpdate;
    // Cleared first, so a profile without a file does not show the description of the one loaded
    // before.
    fileInfo_.reset();
    const QFileInfo file(backend().profilePath(p.id));
    if (file.exists()) fileInfo_ = FileInfo{file.size(), file.lastModified()};
    emit loaded();
    emit autoUpdateChanged();
    emit fileChanged();
    return;
  }
}

QString ProfileEditForm::interval() const {
  using std::chrono::duration_cast;
  // duration_cast cuts toward zero: 90 min 30 s is shown as "90", and saving that text stores
  // exactly 90 minutes.
  return QString::number(duration_cast<std::chrono::minutes>(profile_.autoUpdateDuration).count());
}

void ProfileEditForm::setAutoUpdate(bool value) {
  // Without this check a two-way binding would be signalled again for a value it has just set.
  if (autoUpdate_ == value) return;
  autoUpdate_ = value;
  emit autoUpdateChanged();
}

QString ProfileEditForm::editorTitle() const { return QString::fromStdString(profile_.label.value_or(profile_.id)); }

QString ProfileEditForm::fileDesc() const { return fileInfo_ ? QString::fromStdString(fileInfo_->desc()) : QString(); }

QString ProfileEditForm::nameError(const QString& text) const {
  return text.isEmpty() ? appLocalizations().profileNameNullValidationDesc() : QString();
}

QString ProfileEditForm::urlError(const QString& text) const {
  if (text.isEmpty()) return appLocalizations().profileUrlNullValidationDesc();
  if (!isUrl(text.toStdString())) return appLocalizations().profileUrlInvalidValidationDesc();
  return {};
}

QString ProfileEditForm::intervalError(const QString& text) const {
  if (text.isEmpty()) return appLocalizations().profileAutoUpdateIntervalNullValidationDesc();
  bool whole = false;
  // Only the flag matters: it is false for "ten", "1.5" and numbers beyond 64 bits, and true for
  // "0" and "-5".
  text.toLongLong(&whole);
  return whole ? QString() : appLocalizations().profileAutoUpdateIntervalInvalidValidationDesc();
}

void ProfileEditForm::setPendingFile(QByteArray bytes) {
  // The size must be read before bytes is moved from below.
  if (fileInfo_) fileInfo_ = FileInfo{bytes.size(), QDateTime::currentDateTime()};
  fileData_ = std::move(bytes);
  emit fileChanged();
}

void ProfileEditForm::upload() {
  // The form is a parameter, not a capture: parameters are kept in the coroutine's frame, while
  // captures would die with the lambda object when upload returns.
  auto picking = [](QPointer<ProfileEditForm> self) -> QCoro::Task<> {
    SafeRunOptions options;
    options.silence = true;
    OperationStep step = [self]() -> QCoro::Task<Outcome<void>> {
      auto picked = backend().pickFile();
      // An error goes on to safeRun. An empty pick is no error: the step succeeds and the pending
      // content stays as it was.
      if (!picked) co_return std::unexpected(picked.error());
      if (*picked && self) self->setPendingFile((*picked)->bytes);
      co_return Outcome<void>{};
    };
    co_await backend().safeRun(step, options);
  };
  picking(this);
}

QString ProfileEditForm::editorContent() {
  // Read once and then cached, so later calls give the same text even if the file changes. A file
  // that cannot be opened gives empty text. An upload does not touch this cache.
  if (!editorContent_) {
    QFile file(backend().profilePath(profile_.id));
    editorContent_ = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  return *editorContent_;
}

void ProfileEditForm::checkEditorText(const QString& text, QObject* owner, QJSValue onPassed) {
  auto checking = [](QString text, QPointer<QObject> owner, QJSValue onPassed) -> QCoro::Task<> {
    // Carries the core's message out of the step, whose Outcome<void> has no room for text. It is
    // shared because the step holds a copy of its captures.
    auto refusal = std::make_shared<QString>();
    OperationStep step = [text, refusal]() -> QCoro::Task<Outcome<void>> {
      *refusal = co_await backend().validateConfig(text);
      co_return Outcome<void>{};
    };
    const bool ran = co_await backend().safeRun(step, {});
    // The check itself failed, so there is no verdict: neither the dialog nor onPassed follows.
    if (!ran) co_return;
    if (!refusal->isEmpty()) {
      co_await backend().showMessage(*refusal);
      co_return;
    }
    answer(owner, onPassed, {});
  };
  checking(text, owner, std::move(onPassed));
}

void ProfileEditForm::acceptEditorText(const QString& text) {
  editorContent_ = text;
  setPendingFile(text.toUtf8());
}

void ProfileEditForm::ask(const QString& text, QObject* owner, QJSValue onAnswer) {
  auto asking = [](QString text, QPointer<QObject> owner, QJSValue onAnswer) -> QCoro::Task<> {
    const std::optional<bool> confirmed = co_await backend().showMessage(text);
    answer(owner, onAnswer, {toJs(confirmed)});
  };
  asking(text, owner, std::move(onAnswer));
}

void ProfileEditForm::save(const QString& label, const QString& url, bool autoUpdate, const QString& interval,
                           QObject* owner, QJSValue onDone) {
  // Starting from the loaded profile keeps the values of fields that have no parameter here.
  Profile edited = profile_;
  edited.label = label.toStdString();
  edited.url = url.toStdString();
  edited.autoUpdate = autoUpdate;
  // A hidden interval field is not checked; text that is no whole number
  // keeps the former interval.
  bool whole = false;
  const qlonglong minutes = interval.toLongLong(&whole);
  if (whole) edited.autoUpdateDuration = std::chrono::minutes(minutes);
  saveAsync(std::move(edited), owner, std::move(onDone));
}

QCoro::Task<> ProfileEditForm::saveAsync(Profile edited, QPointer<QObject> owner, QJSValue onDone) {
  // The form may be gone after a co_await, so members are read before the first one and self is
  // tested after the last.
  QPointer<ProfileEditForm> self(this);
  const bool urlChanged = edited.url != profile_.url;
  if (!fileData_) {
    if (!urlChanged) {
      // A profile deleted since the form was loaded gives no value here and is not stored again.
      if (auto now = storedNow(edited.id)) {
        applyEditedFields(*now, edited);
        backend().setProfileAndAutoApply(*now);
      }
      answer(owner, onDone, {true});
      co_return;
    }
    // Answered before the download, so its outcome cannot keep the view open.
    answer(owner, onDone, {true});
    // The download starts after the view has closed and does not refer to it.
    SafeRunOptions options;
    options.silence = true;
    OperationStep download = [edited]() -> QCoro::Task<Outcome<void>> {
      QTimer timer;
      timer.setSingleShot(true);
      timer.start(std::chrono::milliseconds(300));
      co_await timer;
      co_return co_await backend().updateProfile(edited);
    };
    co_await backend().safeRun(download, options);
    co_return;
  }
  // Copied because the form, and fileData_ with it, may be destroyed while the dialog waits.
  const QByteArray bytes = *fileData_;
  if (!edited.url.empty() && edited.autoUpdate) {
    const std::optional<bool> off = co_await backend().showMessage(appLocalizations().profileHasUpdate());
    // Only a clear yes switches it off: an empty optional does not equal true.
    if (off == true) edited.autoUpdate = false;
  }
  SafeRunOptions options;
  options.silence = true;
  OperationStep write = [edited, bytes]() -> QCoro::Task<Outcome<void>> {
    auto saved = co_await backend().saveProfileFile(edited, bytes);
    // Passing the error on makes safeRun return false, so onDone(false) keeps the view open.
    if (!saved) co_return std::unexpected(saved.error());
    // A profile deleted while its file was written stays deleted.
    auto now = storedNow(edited.id);
    if (!now) co_return Outcome<void>{};
    applyEditedFields(*now, *saved);
    now->lastUpdateDate = saved->lastUpdateDate;
    backend().setProfileAndAutoApply(*now);
    co_return Outcome<void>{};
  };
  const bool stored = co_await backend().safeRun(write, options);
  if (self) answer(owner, onDone, {stored});
}

}  // namespace norvane::profiles
