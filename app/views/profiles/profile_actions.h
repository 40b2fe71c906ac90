// What the profiles page does with profiles beyond showing them: updating one
// or all subscription profiles with the spinner flag around each download,
// saving a new order, exporting a profile's file and copying its link. The
// app's services are reached through `ProfilesBackend`, so the page's rules
// can run against a stand-in.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/app_error.h"
#include "app/common/task_scope.h"
#include "app/models/profile.h"
#include "app/operations/operations_host.h"
#include "app/tools/picker.h"

class QQmlEngine;
class QJSEngine;

namespace norvane::profiles {

// The app services the page's operations use.
class ProfilesBackend {
 public:
  virtual ~ProfilesBackend() = default;
  // The stored profile list now.
  virtual std::vector<Profile> profiles() = 0;
  // Stores one profile (replacing the one with its id, else appending).
  virtual void setProfile(const Profile& profile) = 0;
  // Replaces the stored list.
  virtual void setProfiles(const std::vector<Profile>& profiles) = 0;
  // An edit whose new URL downloads first: downloads and checks the file,
  // then puts the edit's fields (label, URL, auto update and its interval)
  // and what the download found onto the profile as stored by then, its
  // flag cleared; the error text when that fails (nothing is stored then).
  virtual QCoro::Task<Outcome<void>> updateProfile(Profile profile) = 0;
  // Downloads a stored profile again and puts only what the download found
  // (the label when it has none, the subscription's figures, the update
  // time) onto the profile as stored by then, so that changes made while it
  // downloaded stay; the error text when that fails (nothing is stored then).
  virtual QCoro::Task<Outcome<void>> syncProfile(Profile profile) = 0;
  // The app's guarded runner: a failure is logged as a warning and shown as
  // a notice (silent, or with the busy indicator) or a message dialog.
  virtual QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options) = 0;
  // The app's message dialog titled "tip" with Cancel and Confirm: true on
  // Confirm, false on Cancel, none when dismissed.
  virtual QCoro::Task<std::optional<bool>> showMessage(QString text) = 0;
  // A transient notice.
  virtual void showNotifier(const QString& text) = 0;
  // The path of the profile's file "profiles/<id>.yaml".
  virtual QString profilePath(const std::string& id) = 0;
  // The save dialog: the bytes written where the user chose; none on cancel.
  virtual Outcome<std::optional<QString>> saveFile(const QString& name, const QByteArray& bytes) = 0;
  virtual void copyText(const QString& text) = 0;
  // Removes the profile with its files; a current one hands over to the first left.
  virtual void deleteProfile(const std::string& id) = 0;
  // The add operations: each closes the add sheet and shows the profiles
  // page once it has something to add, and reports its failure as a notice.
  virtual void addProfileFormURL(const QString& url) = 0;
  virtual void addProfileFormFile() = 0;
  virtual void addProfileFormQrCode() = 0;
  // The edit view's services.
  // The core's check of an engine configuration text: its error, or "" when
  // it passes (also when the core gives no answer).
  virtual QCoro::Task<QString> validateConfig(QString text) = 0;
  // Has the core check the bytes, writes them as the profile's file and
  // stamps the time; the core's error when it refuses them (nothing written).
  virtual QCoro::Task<Outcome<Profile>> saveProfileFile(Profile profile, QByteArray bytes) = 0;
  // Stores the profile (its label made unique) and applies it silently when
  // it is the current one.
  virtual void setProfileAndAutoApply(const Profile& profile) = 0;
  // The open dialog: the picked file with its bytes; none on cancel.
  virtual Outcome<std::optional<PickedFile>> pickFile() = 0;
  // The profile's engine configuration as it would be applied (its file with
  // the user's overrides, without the rules added for the panel's hosts),
  // as YAML text; a build failure is shown as a notice and gives an empty
  // configuration.
  virtual QCoro::Task<QString> previewText(std::string id) = 0;
};

// One failure line of an update pass: "<label or id>: <error> \n".
QString failureLine(const Profile& profile, const QString& error);

class ProfileActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static ProfileActions* instance();
  static ProfileActions* create(QQmlEngine*, QJSEngine*);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();

  // The services used from now on (made by the factory when never set).
  void setBackend(std::shared_ptr<ProfilesBackend> backend);
  // How the app's own services are made (registered by the app's backend).
  static void setBackendFactory(std::shared_ptr<ProfilesBackend> (*factory)());
  ProfilesBackend& backend();
  // The profile with the id as stored now.
  std::optional<Profile> stored(const std::string& id);

  // The C++ forms are awaitable; the QML ones (same name without "Async")
  // return at once and let the work run on.

  // The card's Sync: the spinner while the profile downloads; a failure
  // clears the flag and shows a message dialog.
  QCoro::Task<> updateProfileAsync(std::string id);
  // The page's sync action: every subscription profile at once; the
  // failures are reported together in one message dialog.
  QCoro::Task<> updateProfilesAsync();

  Q_INVOKABLE void updateProfile(const QString& id);
  Q_INVOKABLE void updateProfiles();
  // Stores the list in the order of `orderedIds` (see applyOrder).
  Q_INVOKABLE void setProfilesOrder(const QStringList& orderedIds);
  // The profile's file saved where the user chooses, under its name (the
  // busy indicator on meanwhile). Answers whether a file was written.
  QCoro::Task<bool> exportProfileAsync(std::string id);
  Q_INVOKABLE void exportProfile(const QString& id);
  // The subscription URL on the clipboard, then a notice.
  Q_INVOKABLE void copyLink(const QString& url);
  // Asks first; only Confirm deletes.
  QCoro::Task<> deleteProfileAsync(std::string id);
  Q_INVOKABLE void deleteProfile(const QString& id);
  Q_INVOKABLE void addProfileFormURL(const QString& url);
  Q_INVOKABLE void addProfileFormFile();
  Q_INVOKABLE void addProfileFormQrCode();
  // The card's Preview: `onText` is called with the profile's configuration
  // as YAML text, unless `owner` (the card) is gone by then.
  Q_INVOKABLE void preview(const QString& id, QObject* owner, const QJSValue& onText);
  // The URL field's check: "" when `text` is a URL, else the message
  // ("cannot be empty", "must be a url").
  Q_INVOKABLE QString urlError(const QString& text) const;

 private:
  ProfileActions() = default;
  // Stores the profile as it is now with the flag cleared, unless it was deleted meanwhile.
  void clearFlag(const std::string& id);
  // Flag set on the stored profile, download, and on failure the flag
  // cleared; the failure is passed on.
  QCoro::Task<Outcome<void>> runUpdate(std::string id);
  QCoro::Task<Outcome<void>> exportStep(Profile profile, std::shared_ptr<bool> written);

  std::shared_ptr<ProfilesBackend> backend_;
  TaskScope tasks_;
};

}  // namespace norvane::profiles
