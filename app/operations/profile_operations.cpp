/*
 * Runs the life of a profile, from download or picked file through the stored list to the running
 * core. Adding and updating get a finished profile from `files_` first and then store it through
 * the list helpers at the end, which read a list from the container, change their copy and set it
 * back. Work that suspends reads the list again before storing, since the user may have changed or
 * deleted profiles meanwhile. Changes that touch the current profile lead to an apply: set-up,
 * then groups, then providers. Background work is spawned into `tasks_`, and repeated applies are
 * gathered by `debouncer_`.
 */
#include "app/operations/profile_operations.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <chrono>

#include "app/applog/diagnostic_log.h"
#include "app/common/app_error.h"
#include "app/common/utils.h"
#include "app/core/completer.h"
#include "app/core/core_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/models/app_path.h"
#include "app/operations/settings_applier.h"
#include "app/profiles/profile_files.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"

namespace norvane {

namespace {

using Done = Outcome<void>;

constexpr std::chrono::milliseconds kFilePause{300};

// An empty id counts as no current profile, the same as an absent one.
bool hasCurrentProfile(const std::optional<std::string>& id) { return id && !id->empty(); }

// Due: never updated, or updated at least its interval ago.
bool isDue(const Profile& profile, const QDateTime& now) {
  if (!profile.lastUpdateDate) return true;
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(profile.autoUpdateDuration);
  // The comparison is strict: with a 60 minute interval and an update at 10:00:00.000, the profile
  // is not yet due at 11:00:00.000 but is one millisecond later.
  return profile.lastUpdateDate->addMSecs(interval.count()) < now;
}

}  // namespace

// The host, container, settings, files, core and paths are kept as references, so they must
// outlive this object. The pickers and the panel link are moved in and owned here.
ProfileOperations::ProfileOperations(OperationsHost& host, ProviderContainer& container, SettingsApplier& settings,
                                     ProfileFiles& files, CoreController& core, const AppPath& paths,
                                     ProfilePickers pickers, PanelLink panel, TimerSource& timers)
    : host_(host),
      container_(container),
      settings_(settings),
      files_(files),
      core_(core),
      paths_(paths),
      pickers_(std::move(pickers)),
      panel_(std::move(panel)),
      debouncer_(timers) {}

QString ProfileOperations::addTitle() {
  const auto texts = AppLocalizations::current();
  return texts->add() + texts->profile();
}

// ---- applying ---------------------------------------------------------------

QCoro::Task<Outcome<void>> ProfileOperations::applyProfile(bool silence) {
  // The silent path bypasses `safeRun`, so the caller gets the error itself and has to deal with
  // it.
  if (silence) {
    auto applied = co_await applyProfileSteps();
    if (applied) afterApply();
    co_return applied;
  }
  const OperationStep step = [this] { return applyProfileSteps(); };
  const SafeRunOptions options{.title = {}, .silence = true, .needLoading = true};
  // What `safeRun` yields is not looked at, so a non-silent caller gets success even when a step
  // failed and cannot use the result to tell.
  co_await host_.safeRun(step, options);
  afterApply();
  co_return Done{};
}

QCoro::Task<Outcome<void>> ProfileOperations::applyProfileSteps() {
  // The set-up shows its own failure; the groups and providers follow anyway.
  co_await settings_.setupTravineConfig();
  auto groups = co_await host_.updateGroups();
  // Leaving here keeps the provider list as it was before the apply.
  if (!groups) co_return groups;
  co_await updateProviders();
  co_return Done{};
}

void ProfileOperations::afterApply() {
  host_.refreshPanelApiRouteForRuntimeProxy();
  host_.addCheckIpNumDebounce();
}

void ProfileOperations::applyProfileDebounce(bool silence) {
  // `silence` is copied into the outer lambda because the call runs later, after this function has
  // returned.
  debouncer_.call(FunctionTag::applyProfile, [this, silence] { tasks_.spawn([&] { return applyProfile(silence); }); });
}

void ProfileOperations::handleChangeProfile() {
  host_.clearDelay();
  // Spawned rather than awaited: this function can return while the apply is still under way. It
  // also skips the debouncer, so an apply already pending there still comes.
  tasks_.spawn([&] { return applyProfile(false); });
  resetRequestsAndLogs(container_, 500);
}

// ---- adding -------------------------------------------------------------------

void ProfileOperations::showProfilesPage() {
  host_.popToFirstPage();
  container_.set(currentPageLabelProvider(), PageLabel::profiles);
}

QCoro::Task<> ProfileOperations::addProfileFormURL(QString url, bool preventNavigation) {
  if (!preventNavigation) showProfilesPage();
  // The URL is copied into the step, which therefore does not depend on the caller's string while
  // the download is suspended.
  const OperationStep step = [this, url] { return downloadAndAdd(url); };
  const SafeRunOptions options{.title = addTitle(), .silence = true, .needLoading = true};
  co_await host_.safeRun(step, options);
}

QCoro::Task<Outcome<void>> ProfileOperations::downloadAndAdd(QString url) {
  // No label is given here. If the download supplies none either, the profile is stored without
  // one. Nothing reaches the list until the download has succeeded.
  auto profile = co_await files_.update(Profile::normal(std::nullopt, url.toStdString()));
  if (!profile) co_return std::unexpected(profile.error());
  addProfile(std::move(*profile));
  co_return Done{};
}

// Works in two guarded runs: picking, without the loading mark, then saving, with it. Between them
// the page changes to the profiles, so a cancelled pick leaves the user where they were.
QCoro::Task<> ProfileOperations::addProfileFormFile() {
  std::optional<PickedFile> picked;
  // The step writes into `picked` through a pointer. That holds because `picked` lives in this
  // coroutine's frame and the run is awaited before it is read.
  const OperationStep pick = [this, &picked] { return pickFile(&picked); };
  const SafeRunOptions pickOptions{.title = {}, .silence = true, .needLoading = false};
  co_await host_.safeRun(pick, pickOptions);
  // One test covers a failed pick, a cancelled one, an empty file and a host that went away while
  // the picker was open; each ends without a notice from here.
  if (!picked || picked->bytes.isEmpty() || !host_.isMounted()) co_return;
  showProfilesPage();
  const QString name = picked->name;
  const QByteArray bytes = picked->bytes;
  const OperationStep save = [this, name, bytes] { return saveAndAdd(name, bytes); };
  const SafeRunOptions saveOptions{.title = addTitle(), .silence = true, .needLoading = true};
  co_await host_.safeRun(save, saveOptions);
}

QCoro::Task<Outcome<void>> ProfileOperations::pickFile(std::optional<PickedFile>* picked) {
  // With no picker set this succeeds and leaves the target empty, which the caller treats like a
  // cancelled pick.
  if (!pickers_.pickerFile) co_return Done{};
  auto chosen = pickers_.pickerFile();
  if (!chosen) co_return std::unexpected(chosen.error());
  *picked = std::move(*chosen);
  co_return Done{};
}

QCoro::Task<Outcome<void>> ProfileOperations::saveAndAdd(QString label, QByteArray bytes) {
  // The pause is part of the step, so the loading mark requested for the save covers it too.
  co_await sleepFor(kFilePause);
  auto profile = co_await files_.saveFile(Profile::normal(label.toStdString()), std::move(bytes));
  if (!profile) co_return std::unexpected(profile.error());
  addProfile(std::move(*profile));
  co_return Done{};
}

QCoro::Task<> ProfileOperations::addProfileFormQrCode() {
  std::optional<QString> url;
  const OperationStep pick = [this, &url] { return pickQrCode(&url); };
  const SafeRunOptions options{.title = {}, .silence = true, .needLoading = false};
  co_await host_.safeRun(pick, options);
  // The download becomes a task of its own, so this coroutine ends without waiting for it, and its
  // errors are handled by the guarded run inside `addProfileFormURL`.
  if (url) tasks_.spawn([&] { return addProfileFormURL(*url); });
}

// An error goes back to the guarded run, while a cancelled scan is a success with no URL, so the
// caller starts no download.
QCoro::Task<Outcome<void>> ProfileOperations::pickQrCode(std::optional<QString>* url) {
  if (!pickers_.pickerConfigQRCode) co_return Done{};
  auto decoded = pickers_.pickerConfigQRCode();
  if (!decoded) co_return std::unexpected(decoded.error());
  *url = std::move(*decoded);
  co_return Done{};
}

void ProfileOperations::addProfile(Profile profile) {
  // Copied first, because the profile is moved away on the next line and its id is needed after
  // that.
  const std::string id = profile.id;
  Profiles::setProfile(container_, std::move(profile));
  // Comes after storing, so whoever reacts to the new current id already finds the profile in the
  // list.
  if (!hasCurrentProfile(container_.read(currentProfileIdProvider()))) container_.set(currentProfileIdProvider(), id);
}

// ---- deleting ------------------------------------------------------------------

void ProfileOperations::deleteProfile(std::string id) {
  // The profile leaves the list before its files are cleared, so an update still downloading finds
  // it gone and does not store it again.
  Profiles::deleteProfileById(container_, id);
  // `clearEffect` takes the id by value, so the task keeps its own copy after this function
  // returns.
  tasks_.spawn([&] { return clearEffect(id); });
  if (panel_.binding().boundProfileId == id && panel_.clearBoundProfileId) panel_.clearBoundProfileId();
  if (container_.read(currentProfileIdProvider()) != id) return;
  // Read after the removal, so the deleted profile cannot be chosen again. With A, B, C and B
  // current, deleting B makes A current; deleting A or C instead returns above and leaves B.
  const auto remaining = container_.read(profilesProvider());
  if (!remaining.empty()) {
    container_.set(currentProfileIdProvider(), remaining.front().id);
    return;
  }
  // The last profile is gone: the current id is cleared before the host is told to switch its
  // status off.
  container_.set(currentProfileIdProvider(), std::nullopt);
  host_.updateStatus(false);
}

QCoro::Task<> ProfileOperations::clearEffect(std::string id) {
  const QString file = paths_.getProfilePath(QString::fromStdString(id));
  const QString providers = paths_.getProvidersDirPath(QString::fromStdString(id));
  // The file is checked and removed on a thread pool thread, hence the path captured by value. The
  // provider directory is left to the core, and its turn comes after the file.
  auto removing = QtConcurrent::run([file] {
    if (QFile::exists(file)) QFile::remove(file);
  });
  co_await removing;
  co_await core_.deleteFile(providers.toStdString());
}

// ---- updating ------------------------------------------------------------------

QCoro::Task<Outcome<void>> ProfileOperations::updateProfile(Profile profile, UpdateKind kind) {
  if (panel_.isOffline()) {
    auto current = getProfile(container_.read(profilesProvider()), profile.id);
    // A profile deleted in the meantime is no error; there is simply nothing left to update.
    if (!current) co_return Done{};
    if (kind == UpdateKind::edit) applyEditedFields(*current, profile);
    current->isUpdating = false;
    setProfile(std::move(*current));
    co_return Done{};
  }
  const std::string id = profile.id;
  auto updated = co_await files_.update(std::move(profile));
  if (!updated) co_return std::unexpected(updated.error());
  // Looked up by id after the download, as the list may have changed during the wait. `profile`
  // has been moved from by now, which is why the id was copied before.
  auto current = getProfile(container_.read(profilesProvider()), id);
  if (!current) {
    // Deleted while it downloaded: it must not come back, nor its new file stay.
    tasks_.spawn([&] { return clearEffect(id); });
    co_return Done{};
  }
  // The profile as it is now keeps the changes made while it downloaded,
  // which the copy handed in does not have.
  if (kind == UpdateKind::edit) {
    applyEditedFields(*current, *updated);
  } else if (!current->label) {
    // A sync fills in a missing label but keeps an existing one: a profile named Work stays Work
    // even if the download brings another name.
    current->label = updated->label;
  }
  current->subscriptionInfo = updated->subscriptionInfo;
  current->lastUpdateDate = updated->lastUpdateDate;
  current->isUpdating = false;
  setProfile(std::move(*current));
  // The apply is debounced and silent, so the update's result comes back without waiting for it
  // and does not tell whether it worked.
  if (container_.read(currentProfileIdProvider()) == id) applyProfileDebounce(true);
  co_return Done{};
}

QCoro::Task<Outcome<void>> ProfileOperations::updateProfiles() {
  if (panel_.isOffline()) co_return Done{};
  const ManagedBinding binding = panel_.binding();
  // Ids are collected up front because each download suspends the loop and the list may change
  // under it. With A, B, C, if C is deleted while A downloads it is skipped on its turn, and a
  // profile added during the pass is not visited.
  std::vector<std::string> ids;
  for (const Profile& profile : container_.read(profilesProvider())) ids.push_back(profile.id);
  for (const std::string& id : ids) {
    // Read again: an earlier update may have changed the list meanwhile, and
    // a profile deleted since must not come back.
    const auto profile = getProfile(container_.read(profilesProvider()), id);
    if (!profile || profile->url.empty() || panel_.skips(*profile, binding)) continue;
    auto updated = co_await updateProfile(*profile, UpdateKind::sync);
    // Downloads run one after another, so a failure at B means C is not tried, while A keeps its
    // update.
    if (!updated) co_return updated;
  }
  co_return Done{};
}

// Unlike `updateProfiles` this has no offline check of its own; `updateProfile` makes that check
// for each due profile and then downloads nothing.
QCoro::Task<> ProfileOperations::autoUpdateProfiles() {
  const ManagedBinding binding = panel_.binding();
  std::vector<std::string> ids;
  for (const Profile& profile : container_.read(profilesProvider())) ids.push_back(profile.id);
  for (const std::string& id : ids) {
    const auto profile = getProfile(container_.read(profilesProvider()), id);
    if (!profile || panel_.skips(*profile, binding) || !profile->autoUpdate) continue;
    // The time is taken afresh for each profile, since earlier downloads in the pass may have
    // taken long enough to make a later one due.
    if (!isDue(*profile, QDateTime::currentDateTime()) || profile->url.empty()) continue;
    auto updated = co_await updateProfile(*profile, UpdateKind::sync);
    if (!updated) CommonPrint::instance().log(updated.error().describe(), LogLevel::warning);
  }
}

// ---- storing -------------------------------------------------------------------

void ProfileOperations::setProfile(Profile profile) { Profiles::setProfile(container_, std::move(profile)); }

void ProfileOperations::setProfiles(std::vector<Profile> profiles) {
  container_.set(profilesProvider(), std::move(profiles));
}

void ProfileOperations::setProfileAndAutoApply(Profile profile) {
  const std::string id = profile.id;
  setProfile(std::move(profile));
  // A change to a profile that is not current is stored without an apply.
  if (container_.read(currentProfileIdProvider()) == id) applyProfileDebounce(true);
}

QCoro::Task<> ProfileOperations::updateProviders() {
  // The fetch finishes before the set, so the old list stays readable until the new one replaces
  // it whole.
  container_.set(providersProvider(), co_await core_.getExternalProviders());
}

void ProfileOperations::setProvider(std::optional<ExternalProvider> provider) {
  Providers::setProvider(container_, provider);
}

// ---- list operations of the notifiers ----------------------------------------

void Profiles::setProfile(ProviderContainer& container, Profile profile) {
  auto profiles = container.read(profilesProvider());
  // Must come before the search and the move below. The profile's own stored entry does not count
  // as a clash, so saving it again under the same label keeps that label.
  profile.label = getLabel(profiles, profile.label, profile.id);
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == profile.id; });
  if (it != profiles.end()) {
    *it = std::move(profile);
  } else {
    // New profiles go to the end, while replaced ones keep their position and so the user's order.
    profiles.push_back(std::move(profile));
  }
  container.set(profilesProvider(), std::move(profiles));
}

void Profiles::deleteProfileById(ProviderContainer& container, const std::string& id) {
  auto profiles = container.read(profilesProvider());
  std::erase_if(profiles, [&](const Profile& p) { return p.id == id; });
  container.set(profilesProvider(), std::move(profiles));
}

void Profiles::updateProfile(ProviderContainer& container, const std::string& id,
                             const std::function<Profile(const Profile&)>& change) {
  auto profiles = container.read(profilesProvider());
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == id; });
  // The result of `change` is stored as it is: unlike `setProfile`, this does not make the label
  // unique, so a callback that alters it must see to that.
  if (it != profiles.end()) *it = change(*it);
  container.set(profilesProvider(), std::move(profiles));
}

std::optional<std::string> Profiles::getLabel(const std::vector<Profile>& profiles,
                                              const std::optional<std::string>& label, const std::string& id) {
  const std::string candidate = label.value_or(id);
  // Unlabelled profiles do not match here, because an empty optional never equals a string.
  const bool taken = std::any_of(profiles.begin(), profiles.end(),
                                 [&](const Profile& p) { return p.id != id && p.label == candidate; });
  // Returns `label`, not `candidate`, so a profile without a label stays without one unless
  // another profile's label equals its id.
  if (!taken) return label;
  const QString next = Utils::getOverwriteLabel(QString::fromStdString(candidate));
  // Tries again with the next label, as that may be taken as well: with Work and Work(1) present,
  // a third Work goes through Work(1) to Work(2).
  return getLabel(profiles, next.toStdString(), id);
}

void Providers::setProvider(ProviderContainer& container, const std::optional<ExternalProvider>& provider) {
  if (!provider || !container.isAlive(providersProvider().name)) return;
  const auto& known = container.globalState().providers;
  const auto it =
      std::find_if(known.begin(), known.end(), [&](const ExternalProvider& p) { return p.name == provider->name; });
  if (it == known.end()) return;
  auto providers = container.read(providersProvider());
  // The entry is found by name in the global state's list but replaced by position in the
  // notifier's, so this relies on both having the same order.
  const auto index = static_cast<std::size_t>(it - known.begin());
  // The notifier's list may be shorter: an entry found at index 3 has no place in a list of 3, and
  // nothing is changed.
  if (index >= providers.size()) return;
  providers[index] = *provider;
  container.set(providersProvider(), std::move(providers));
}

// Scripts are matched by id and their labels are stored unaltered, so a caller that wants unique
// labels has to ask `isExits` first.
void Scripts::setScript(ProviderContainer& container, Script script) {
  auto scripts = container.read(scriptsProvider());
  auto it = std::find_if(scripts.begin(), scripts.end(), [&](const Script& s) { return s.id == script.id; });
  if (it != scripts.end()) {
    *it = std::move(script);
  } else {
    scripts.push_back(std::move(script));
  }
  container.set(scriptsProvider(), std::move(scripts));
}

bool Scripts::isExits(ProviderContainer& container, const std::string& label) {
  const auto scripts = container.read(scriptsProvider());
  // Compares labels without regard to ids, so a script already stored under this label counts even
  // when it is the one being edited.
  return std::any_of(scripts.begin(), scripts.end(), [&](const Script& s) { return s.label == label; });
}

void Scripts::del(ProviderContainer& container, const std::string& id) {
  auto scripts = container.read(scriptsProvider());
  auto it = std::find_if(scripts.begin(), scripts.end(), [&](const Script& s) { return s.id == id; });
  // The check is needed because erasing the end iterator is undefined behaviour.
  if (it != scripts.end()) scripts.erase(it);
  container.set(scriptsProvider(), std::move(scripts));
}

}  // namespace norvane
