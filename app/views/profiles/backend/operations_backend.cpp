/*
 * Forwards the page's calls to the objects it was given by reference, all of which must outlive
 * it. It keeps no state of its own, so a read goes to the container each time. Operations with a
 * result return their task to the caller, while the add operations return nothing and are started
 * through spawn.
 */
#include "app/views/profiles/backend/operations_backend.h"

#include "app/common/app_error.h"
#include "app/models/app_path.h"
#include "app/operations/profile_operations.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/container.h"

namespace norvane::profiles {

// The caller gets a copy; changes to it reach the store only through setProfile or setProfiles.
std::vector<Profile> OperationsBackend::profiles() { return container_.read(profilesProvider()); }
void OperationsBackend::setProfile(const Profile& profile) { operations_.setProfile(profile); }
void OperationsBackend::setProfiles(const std::vector<Profile>& profiles) { operations_.setProfiles(profiles); }

// Differs from syncProfile only in the kind passed on, which tells the shared operation what the
// update was started for.
QCoro::Task<Outcome<void>> OperationsBackend::updateProfile(Profile profile) {
  return operations_.updateProfile(std::move(profile), ProfileOperations::UpdateKind::edit);
}

QCoro::Task<Outcome<void>> OperationsBackend::syncProfile(Profile profile) {
  return operations_.updateProfile(std::move(profile), ProfileOperations::UpdateKind::sync);
}

QCoro::Task<bool> OperationsBackend::safeRun(OperationStep step, SafeRunOptions options) {
  return host_.safeRun(std::move(step), std::move(options));
}

void OperationsBackend::showNotifier(const QString& text) { host_.showNotifier(text); }

QString OperationsBackend::profilePath(const std::string& id) {
  return paths_.getProfilePath(QString::fromStdString(id));
}

void OperationsBackend::deleteProfile(const std::string& id) { operations_.deleteProfile(id); }
// The page gets no task to await here, so the outcome shows elsewhere: a new profile in the store,
// or a notice when the download fails.
void OperationsBackend::addProfileFormURL(const QString& url) {
  operations_.spawn([&] { return operations_.addProfileFormURL(url); });
}
void OperationsBackend::addProfileFormFile() {
  operations_.spawn([&] { return operations_.addProfileFormFile(); });
}
void OperationsBackend::addProfileFormQrCode() {
  operations_.spawn([&] { return operations_.addProfileFormQrCode(); });
}

void OperationsBackend::setProfileAndAutoApply(const Profile& profile) { operations_.setProfileAndAutoApply(profile); }

}  // namespace norvane::profiles
