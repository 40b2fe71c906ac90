// The panel session inside the app: the managed profile's operations run on
// the controller's profiles and run state, and the profile and settings
// operations read the panel's offline mode, API route and binding.
#pragma once

#include "app/common/app_error.h"
#include "app/operations/operations_host.h"
#include "app/panel/managed_profile.h"

namespace norvane {

class AppController;
class AppPath;
class ProfileOperations;
class ProviderContainer;

namespace panel {
class ConfigNotifier;
class StorageService;
}  // namespace panel

// The app's profiles and run, as the panel client sees them.
class ControllerPanelProfiles final : public panel::PanelProfileHost {
 public:
  ControllerPanelProfiles(AppController& controller, ProviderContainer& container, const AppPath& paths)
      : controller_(controller), container_(container), paths_(paths) {}

  std::vector<Profile> profiles() const override;
  std::optional<std::string> currentProfileId() const override;
  void setCurrentProfileId(const std::string& id) override;
  QCoro::Task<> addProfileFormURL(QString url) override;
  void setProfile(Profile profile) override;
  QCoro::Task<Outcome<void>> updateProfile(Profile profile) override;
  void deleteProfile(std::string id) override;
  void applyProfileDebounce(bool silence) override;
  bool profileFileExists(const std::string& id) const override;
  QCoro::Task<> stopProxy() override;
  std::optional<QString> runtimeProxyUrl() const override;

 private:
  ProfileOperations& operations() const;

  AppController& controller_;
  ProviderContainer& container_;
  const AppPath& paths_;
};

// The hooks of the profile and settings operations over the panel's
// configuration and storage.
PanelLink makePanelLink(panel::ConfigNotifier& config, panel::StorageService& storage);

}  // namespace norvane
