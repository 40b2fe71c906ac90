/*
 * Runs the profiles page's actions as coroutines over one replaceable set of services. The longer
 * actions have an awaitable form, and their QML form starts it and drops the task. Profiles are
 * looked up again by id after a wait, so edits and deletions made during a download or dialog are
 * respected. Downloads pass through runUpdate, which raises the flag, waits and lowers it on
 * failure; the failure then reaches the user through safeRun or one joined message. A backend or a
 * factory must be set before the first action that needs the services.
 */
#include "app/views/profiles/profile_actions.h"

#include <QFile>
#include <QJSEngine>
#include <QPointer>
#include <algorithm>
#include <stdexcept>

#include "app/common/app_error.h"
#include "app/l10n/app_localizations.h"
#include "app/models/format.h"
#include "app/views/profiles/profile_order.h"
#include "app/views/profiles/profiles_model.h"

void qml_register_types_Norvane_Profiles();

namespace norvane::profiles {

namespace {

// A plain pointer with a constant initial value, so it is already valid if another file registers
// its factory during static initialisation.
std::shared_ptr<ProfilesBackend> (*backendFactory)() = nullptr;

// The task is moved into the coroutine, which keeps it alive although the caller drops everything.
// The QPointer turns null when the owner is destroyed, which is what the check after the wait
// relies on.
QCoro::Task<> deliverPreview(QCoro::Task<QString> building, QPointer<QObject> owner, QJSValue onText) {
  const QString text = co_await std::move(building);
  // A card that left the screen meanwhile opens nothing.
  if (!owner || !onText.isCallable()) co_return;
  onText.call({text});
}

}  // namespace

// The line brings its own line break, so a report joins the lines with an empty separator.
QString failureLine(const Profile& profile, const QString& error) {
  return profileTitle(profile) + QStringLiteral(": ") + error + QStringLiteral(" \n");
}

// Created on first use and never deleted, so work that was left running can still use it.
ProfileActions* ProfileActions::instance() {
  static ProfileActions* actions = new ProfileActions();
  return actions;
}

ProfileActions* ProfileActions::create(QQmlEngine*, QJSEngine*) {
  ProfileActions* actions = instance();
  // Without this the QML engine would take the object as its own and delete the instance that C++
  // callers share.
  QJSEngine::setObjectOwnership(actions, QJSEngine::CppOwnership);
  return actions;
}

void ProfileActions::registerQmlTypes() {
  // The volatile pointer stops the compiler from dropping the reference, and the reference makes
  // the linker keep the registration code.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Profiles;
  (void)keep;
}

void ProfileActions::setBackend(std::shared_ptr<ProfilesBackend> backend) { backend_ = std::move(backend); }

void ProfileActions::setBackendFactory(std::shared_ptr<ProfilesBackend> (*factory)()) { backendFactory = factory; }

// A backend that was set wins over the factory. After setBackend(nullptr) the next call asks the
// factory again, and throws if there is none or it returns null.
ProfilesBackend& ProfileActions::backend() {
  if (!backend_ && backendFactory) backend_ = backendFactory();
  if (!backend_) throw std::logic_error("the profiles page has no services");
  return *backend_;
}

// The result is a copy: a change to it reaches the list only through setProfile.
std::optional<Profile> ProfileActions::stored(const std::string& id) { return getProfile(backend().profiles(), id); }

void ProfileActions::clearFlag(const std::string& id) {
  // A profile deleted while it downloaded stays deleted; one changed
  // meanwhile keeps its changes and only loses the flag.
  auto cleared = stored(id);
  // setProfile appends an unknown id, so going on here would bring the deleted profile back.
  if (!cleared) return;
  cleared->isUpdating = false;
  backend().setProfile(*cleared);
}

QCoro::Task<Outcome<void>> ProfileActions::runUpdate(std::string id) {
  // The flag goes onto the profile as stored now.
  auto updating = stored(id);
  // An id that is no longer stored counts as success, so it adds no line to a report.
  if (!updating) co_return Outcome<void>{};
  updating->isUpdating = true;
  // Stored before the first wait, so the spinner shows as soon as the update has been started.
  backend().setProfile(*updating);
  Outcome<void> result;
  try {
    result = co_await backend().syncProfile(*updating);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure; otherwise it would skip clearFlag and leave the
    // spinner on.
    result = std::unexpected(QString::fromUtf8(e.what()));
  }
  // On success syncProfile has already cleared the flag along with storing the new data.
  if (!result) clearFlag(updating->id);
  co_return result;
}

void ProfileActions::preview(const QString& id, QObject* owner, const QJSValue& onText) {
  deliverPreview(backend().previewText(id.toStdString()), owner, onText);
}

QCoro::Task<> ProfileActions::updateProfileAsync(std::string id) {
  const auto profile = stored(id);
  if (!profile || profile->url.empty()) co_return;
  // The failure in a message dialog, not a notice.
  OperationStep step = [this, id] { return runUpdate(id); };
  SafeRunOptions options;
  options.silence = false;
  // The answer is dropped because safeRun has already reported a failure.
  co_await backend().safeRun(std::move(step), std::move(options));
}

QCoro::Task<> ProfileActions::updateProfilesAsync() {
  // The pass walks a copy, since each update changes the stored list. Failure lines also take
  // their names from it, so a profile deleted meanwhile can still be named.
  const std::vector<Profile> profiles = backend().profiles();
  // Shared by every update of the pass, in the order the failures happen.
  auto lines = std::make_shared<QStringList>();
  std::vector<QCoro::Task<>> running;
  for (const Profile& profile : profiles) {
    if (profile.url.empty()) continue;
    // Everything is passed as a parameter and so copied into the coroutine. Captures would be lost
    // with the lambda at the end of this loop turn, while the update is still running.
    auto one = [](ProfileActions* self, Profile p, std::shared_ptr<QStringList> failures) -> QCoro::Task<> {
      const auto result = co_await self->runUpdate(p.id);
      if (!result) failures->append(failureLine(p, result.error().text()));
    };
    // Each update starts here and runs to its first wait before the next starts.
    running.push_back(one(this, profile, lines));
  }
  // Waiting in list order does not delay the others: downloads of 30, 120 and 10 ms take about 120
  // ms together.
  for (auto& task : running) co_await task;
  // Both buttons merely close the report.
  if (!lines->isEmpty()) tasks_.spawn([&] { return backend().showMessage(lines->join(QString())); });
}

void ProfileActions::updateProfile(const QString& id) {
  // Dropping the task lets it run on; it ends itself when done.
  auto running = updateProfileAsync(id.toStdString());
}

void ProfileActions::updateProfiles() { auto running = updateProfilesAsync(); }

void ProfileActions::setProfilesOrder(const QStringList& orderedIds) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(orderedIds.size()));
  for (const auto& id : orderedIds) ids.push_back(id.toStdString());
  // The order is applied to the list as stored now, not to the one the page showed, so changes
  // made meanwhile are kept.
  backend().setProfiles(applyOrder(backend().profiles(), ids));
}

QCoro::Task<Outcome<void>> ProfileActions::exportStep(Profile profile, std::shared_ptr<bool> written) {
  QFile file(backend().profilePath(profile.id));
  // A missing file is exported empty.
  if (!file.exists() && !file.open(QIODevice::WriteOnly)) co_return std::unexpected(file.errorString());
  // Ends the write access used to create a missing file, so that it can be opened again for
  // reading.
  file.close();
  if (!file.open(QIODevice::ReadOnly)) co_return std::unexpected(file.errorString());
  const auto saved = backend().saveFile(profileTitle(profile), file.readAll());
  if (!saved) co_return std::unexpected(saved.error());
  *written = saved->has_value();
  // A cancelled dialog also ends as success, so that safeRun shows no failure; `written` tells the
  // two apart.
  co_return Outcome<void>{};
}

QCoro::Task<bool> ProfileActions::exportProfileAsync(std::string id) {
  const auto profile = stored(id);
  if (!profile) co_return false;
  // Shared with the step, because the answer of safeRun is true for a cancelled export too.
  auto written = std::make_shared<bool>(false);
  OperationStep step = [this, p = *profile, written] { return exportStep(p, written); };
  SafeRunOptions options;
  options.title = appLocalizations().tip();
  // Besides showing the indicator, this makes a failure appear as a notice instead of a dialog.
  options.needLoading = true;
  co_await backend().safeRun(std::move(step), std::move(options));
  // A card whose profile went meanwhile is no longer there to tell.
  if (*written && stored(id)) backend().showNotifier(appLocalizations().exportSuccess());
  co_return bool{*written};
}

void ProfileActions::exportProfile(const QString& id) { auto running = exportProfileAsync(id.toStdString()); }

void ProfileActions::copyLink(const QString& url) {
  backend().copyText(url);
  backend().showNotifier(appLocalizations().copySuccess());
}

QCoro::Task<> ProfileActions::deleteProfileAsync(std::string id) {
  const auto answer = co_await backend().showMessage(appLocalizations().deleteTip(appLocalizations().profile()));
  // Compared with true because a plain test of the optional would also pass for Cancel, which
  // holds false.
  if (answer == true) backend().deleteProfile(id);
}

void ProfileActions::deleteProfile(const QString& id) { auto running = deleteProfileAsync(id.toStdString()); }
void ProfileActions::addProfileFormURL(const QString& url) { backend().addProfileFormURL(url); }
void ProfileActions::addProfileFormFile() { backend().addProfileFormFile(); }
void ProfileActions::addProfileFormQrCode() { backend().addProfileFormQrCode(); }

// The text is checked as typed, without trimming, so a blank alone is not treated as empty.
QString ProfileActions::urlError(const QString& text) const {
  // The messages are worded for an empty label, so the blank it leaves goes.
  if (text.isEmpty()) return appLocalizations().emptyTip(QString()).trimmed();
  if (!isUrl(text.toStdString())) return appLocalizations().urlTip(QString()).trimmed();
  return {};
}

}  // namespace norvane::profiles
