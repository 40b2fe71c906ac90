// The operations on profiles: adding one from a URL, a file or a QR code,
// updating one, all or the due ones, deleting one with its files, storing
// and reordering, applying the current profile and reacting when it changes.
// Downloads, validation and file writes go through ProfileFiles.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/app_error.h"
#include "app/common/debouncer.h"
#include "app/common/task_scope.h"
#include "app/core/channel_records.h"
#include "app/models/profile.h"
#include "app/models/settings_parts.h"
#include "app/operations/operations_host.h"
#include "app/tools/picker.h"

namespace norvane {

class AppPath;
class CoreController;
class ProfileFiles;
class ProviderContainer;
class SettingsApplier;

// The file and QR-code pickers (Picker in the app, stand-ins in tests).
struct ProfilePickers {
  std::function<Outcome<std::optional<PickedFile>>()> pickerFile;
  std::function<Outcome<std::optional<QString>>()> pickerConfigQRCode;
};

class ProfileOperations {
 public:
  ProfileOperations(OperationsHost& host, ProviderContainer& container, SettingsApplier& settings, ProfileFiles& files,
                    CoreController& core, const AppPath& paths, ProfilePickers pickers = {}, PanelLink panel = {},
                    TimerSource& timers = TimerSource::qtLoop());

  // Set-up, groups, providers in turn. Silent: a failure of the groups or
  // providers step is returned and skips the route refresh and IP check;
  // otherwise failures end as a notice and those follow in every case.
  QCoro::Task<Outcome<void>> applyProfile(bool silence = false);
  // The last call within 600 ms wins, with its `silence`.
  void applyProfileDebounce(bool silence = false);
  // The current profile or its DNS inputs changed: delays cleared, apply
  // started, log and request lists emptied (bounded to 500).
  void handleChangeProfile();

  QCoro::Task<> addProfileFormURL(QString url, bool preventNavigation = false);
  QCoro::Task<> addProfileFormFile();
  QCoro::Task<> addProfileFormQrCode();
  // Stores the profile; the first one becomes current.
  void addProfile(Profile profile);

  void deleteProfile(std::string id);
  // Whether the debounced call of `tag` is still to come.
  bool isPending(FunctionTag tag) const { return debouncer_.isPending(tag); }
  // Starts a task of the profile operations (a page's add that must go on
  // when the page goes); it ends with them.
  template <class F>
  void spawn(F make) {
    tasks_.spawn(std::move(make));
  }
  // Deletes the profile's file and provider caches.
  QCoro::Task<> clearEffect(std::string id);

  // What a download of `updateProfile` puts onto the profile as it is stored
  // when the download ends, so that changes stored meanwhile (auto update
  // switched off, a node picked) stay: for a sync of a stored profile only
  // what the download found (the label when there is none, the
  // subscription's figures, the update time); for an edit whose new URL
  // downloads first, the edit's own fields too (label, URL, auto update and
  // its interval).
  enum class UpdateKind { sync, edit };
  // Downloads the profile's URL and stores what `kind` says (offline: no
  // download, and only the updating mark cleared, with an edit's fields);
  // the current one is applied again. A failure stores nothing, and neither
  // does a download that ends after the profile was deleted.
  QCoro::Task<Outcome<void>> updateProfile(Profile profile, UpdateKind kind);
  // Every profile with a URL in list order; the first failure ends the pass.
  QCoro::Task<Outcome<void>> updateProfiles();
  // The due profiles; each failure is logged as a warning and the pass goes on.
  QCoro::Task<> autoUpdateProfiles();

  void setProfile(Profile profile);
  // Replaces the whole list (reordering).
  void setProfiles(std::vector<Profile> profiles);
  void setProfileAndAutoApply(Profile profile);

  // The provider list := what the core reports.
  QCoro::Task<> updateProviders();
  void setProvider(std::optional<ExternalProvider> provider);

 private:
  QCoro::Task<Outcome<void>> applyProfileSteps();
  void afterApply();
  void showProfilesPage();
  QCoro::Task<Outcome<void>> downloadAndAdd(QString url);
  QCoro::Task<Outcome<void>> saveAndAdd(QString label, QByteArray bytes);
  QCoro::Task<Outcome<void>> pickFile(std::optional<PickedFile>* picked);
  QCoro::Task<Outcome<void>> pickQrCode(std::optional<QString>* url);
  static QString addTitle();

  OperationsHost& host_;
  ProviderContainer& container_;
  SettingsApplier& settings_;
  ProfileFiles& files_;
  CoreController& core_;
  const AppPath& paths_;
  ProfilePickers pickers_;
  PanelLink panel_;
  // Last, so that they go first: pending calls dropped, tasks cancelled
  // while everything they use is still here.
  Debouncer debouncer_;
  TaskScope tasks_;
};

// The list operations of the Profiles, Providers and Scripts notifiers.
struct Profiles {
  // Replaces the profile of the same id (appends when none) with its label
  // made unique.
  static void setProfile(ProviderContainer& container, Profile profile);
  static void deleteProfileById(ProviderContainer& container, const std::string& id);
  // Replaces the profile with the id by `change` of it; publishes in every case.
  static void updateProfile(ProviderContainer& container, const std::string& id,
                            const std::function<Profile(const Profile&)>& change);
  // The label (the id when none) made unique among the other profiles:
  // Work, Work(1), Work(2) …; a label already unique comes back unchanged.
  static std::optional<std::string> getLabel(const std::vector<Profile>& profiles,
                                             const std::optional<std::string>& label, const std::string& id);
};

struct Providers {
  // Replaces the provider of the same name; none or an unknown name changes nothing.
  static void setProvider(ProviderContainer& container, const std::optional<ExternalProvider>& provider);
};

struct Scripts {
  static void setScript(ProviderContainer& container, Script script);
  static bool isExits(ProviderContainer& container, const std::string& label);
  // Removes the first script with the id; publishes in every case.
  static void del(ProviderContainer& container, const std::string& id);
};

}  // namespace norvane
