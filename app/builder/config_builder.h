// Builds the configuration the engine runs from the current profile and the
// user's overrides, writes it to "config.yaml" and hands it to the core. The
// core calls go through functions given at construction (the core facade in
// the app, fakes in tests).
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/builder/assembly.h"
#include "app/common/app_error.h"
#include "app/core/channel_records.h"
#include "app/state/global_state.h"

namespace norvane {

class AppPath;

struct BuildRequest {
  TravineConfig config;
  SetupState setupState;
  std::vector<std::string> apiHosts;
  std::vector<std::string> campusHosts;
  bool forceApiProxy = false;
};

// The active landing proxy (the store's item as JSON), how it is chained
// into a tree, and the name the global group selects instead of a proxy.
struct LandingHooks {
  // Brings the list up to date before a build reads `activeItem`.
  std::function<QCoro::Task<>()> load;
  std::function<std::optional<Json>()> activeItem;
  LandingInjector inject;
  std::function<std::optional<std::string>(const std::string& globalSelection)> globalTarget;
};

class ConfigBuilder {
 public:
  // The profile's configuration as the core reads it (an error result with
  // the core's text on failure).
  using ProfileConfigSource = std::function<QCoro::Task<Outcome<JsonTree>>(std::string profileId)>;
  // setupConfig of the core: "" when it took the configuration, else its error.
  using CoreSetup = std::function<QCoro::Task<std::string>(SetupParams params, std::function<QCoro::Task<>()> preload)>;
  using Notifier = std::function<void(const std::string& text)>;

  ConfigBuilder(GlobalState& state, const AppPath& paths, ProfileConfigSource source, CoreSetup setup,
                LandingHooks landing = {}, Notifier showNotice = {});

  // The final tree; the error text of the core, the script or a malformed profile.
  QCoro::Task<Outcome<JsonTree>> makeRealConfig(BuildRequest request);
  // Builds, writes "config.yaml" and sends it: the core's answer ("" when
  // taken); a failure to build or write is the error and sends nothing.
  QCoro::Task<Outcome<std::string>> setupConfig(BuildRequest request, std::function<QCoro::Task<>()> preload = {});
  // The profile's tree with the core's "rule" moved to "rules".
  QCoro::Task<Outcome<JsonTree>> getProfileConfig(std::string profileId);
  // What a set-up of the profile would run, for preview; never fails (an
  // error becomes a notice and an empty tree).
  QCoro::Task<Json> getConfigMap(std::string profileId);
  SetupParams getSetupParams() const;

  void setScriptTimeLimit(std::chrono::milliseconds limit) { scriptTimeLimit_ = limit; }

  // The YAML text written to "config.yaml" (a background worker's job).
  static std::string encodeYaml(const Json& tree);
  // Replaces the file atomically, readable by the owner only (it holds proxy
  // passwords); writes are serialised. The failure's text, or none.
  static std::optional<std::string> writeConfigFile(const QString& path, const std::string& text);

  // The external controller's secret in every configuration built (one
  // generated per run unless set).
  void setControllerSecret(std::string secret) { controllerSecret_ = std::move(secret); }

 private:
  GlobalState& state_;
  std::string controllerSecret_;
  const AppPath& paths_;
  ProfileConfigSource source_;
  CoreSetup setup_;
  LandingHooks landing_;
  Notifier showNotice_;
  std::chrono::milliseconds scriptTimeLimit_;
};

}  // namespace norvane
