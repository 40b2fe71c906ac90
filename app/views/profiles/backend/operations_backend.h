// The profiles page's services over the app's profile operations: the stored
// list, downloads, deletion and the add operations go to ProfileOperations,
// the guarded runner and notices to the operations' host. The message dialog,
// the save dialog and the clipboard are left to the one who shows them.
#pragma once

#include "app/common/app_error.h"
#include "app/views/profiles/profile_actions.h"

namespace norvane {
class AppPath;
class ProfileOperations;
class ProviderContainer;
}  // namespace norvane

namespace norvane::profiles {

class OperationsBackend : public ProfilesBackend {
 public:
  OperationsBackend(ProfileOperations& operations, ProviderContainer& container, OperationsHost& host,
                    const AppPath& paths)
      : operations_(operations), container_(container), host_(host), paths_(paths) {}

  std::vector<Profile> profiles() override;
  void setProfile(const Profile& profile) override;
  void setProfiles(const std::vector<Profile>& profiles) override;
  QCoro::Task<Outcome<void>> updateProfile(Profile profile) override;
  QCoro::Task<Outcome<void>> syncProfile(Profile profile) override;
  QCoro::Task<bool> safeRun(OperationStep step, SafeRunOptions options) override;
  void showNotifier(const QString& text) override;
  QString profilePath(const std::string& id) override;
  void deleteProfile(const std::string& id) override;
  void addProfileFormURL(const QString& url) override;
  void addProfileFormFile() override;
  void addProfileFormQrCode() override;
  void setProfileAndAutoApply(const Profile& profile) override;

 private:
  ProfileOperations& operations_;
  ProviderContainer& container_;
  OperationsHost& host_;
  const AppPath& paths_;
};

}  // namespace norvane::profiles
