#include "app/operations/settings_applier.h"

#include <qcoro/qcorofuture.h>

#include <QtConcurrent/QtConcurrentRun>

#include "app/builder/config_builder.h"
#include "app/common/app_error.h"
#include "app/core/core_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/operations/geo_failure.h"
#include "app/profiles/profile_files.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"

namespace norvane {

namespace {

using Done = Outcome<void>;

SetupState currentSetupState(ProviderContainer& container) {
  const auto id = container.read(currentProfileIdProvider());
  return container.globalState().getSetupState(id.value_or(std::string()));
}

}  // namespace

SettingsApplier::SettingsApplier(OperationsHost& host, ProviderContainer& container, ConfigBuilder& builder,
                                 CoreController& core, ProfileFiles& files, Authorize authorize, PanelLink panel,
                                 TimerSource& timers)
    : host_(host),
      container_(container),
      builder_(builder),
      core_(core),
      files_(files),
      authorize_(std::move(authorize)),
      panel_(std::move(panel)),
      debouncer_(timers) {}

QCoro::Task<> SettingsApplier::setupTravineConfig() {
  const OperationStep step = [this] { return runSetupTravineConfig(); };
  const SafeRunOptions options{.title = {}, .silence = true, .needLoading = true};
  co_await host_.safeRun(step, options);
}

void SettingsApplier::setupTravineConfigDebounce(std::chrono::milliseconds delay) {
  debouncer_.call(
      FunctionTag::setupTravineConfig, [this] { tasks_.spawn([&] { return setupTravineConfig(); }); }, delay);
}

QCoro::Task<> SettingsApplier::updateTravineConfig() {
  const OperationStep step = [this] { return runUpdateTravineConfig(); };
  const SafeRunOptions options{.title = {}, .silence = true, .needLoading = true};
  co_await host_.safeRun(step, options);
}

void SettingsApplier::updateTravineConfigDebounce() {
  debouncer_.call(FunctionTag::updateTravineConfig, [this] { tasks_.spawn([&] { return updateTravineConfig(); }); });
}

void SettingsApplier::checkNeedSetup() {
  if (!container_.globalState().isStart()) return;
  if (needSetup(currentSetupState(container_), container_.globalState().lastSetupState)) setupTravineConfigDebounce();
}

QCoro::Task<Outcome<void>> SettingsApplier::runSetupTravineConfig() {
  const auto profileId = container_.read(currentProfileIdProvider());
  if (auto profile = getProfile(container_.read(profilesProvider()), profileId)) {
    auto present = co_await files_.checkAndUpdate(std::move(*profile));
    if (!present) co_return std::unexpected(present.error());
  }
  TravineConfig config = container_.read(patchTravineConfigProvider());
  const Outcome<bool> admin = co_await requestAdmin(config.tun.enable);
  if (!admin.has_value()) co_return Done{};
  config.tun.enable = container_.read(realTunEnableProvider());

  const SetupState setupState = currentSetupState(container_);
  const ApiRoute route = panel_.route();
  BuildRequest request;
  request.config = std::move(config);
  request.setupState = setupState;
  request.apiHosts = route.apiHosts;
  request.campusHosts = route.campusHosts;
  request.forceApiProxy = route.forceApiProxy;
  const auto answer = co_await builder_.setupConfig(std::move(request));
  if (!answer) co_return fail(answer.error());
  if (!answer->empty()) co_return co_await refused(QString::fromStdString(*answer));
  // Recorded only now: a set-up that failed stays due and is tried again.
  container_.globalState().lastSetupState = setupState;
  container_.globalState().lastSetupRefusal.reset();
  co_return co_await checkListener();
}

QCoro::Task<std::optional<std::string>> SettingsApplier::checkGlobalRules(std::vector<Rule> globalRules) {
  const auto profileId = container_.read(currentProfileIdProvider());
  if (!profileId || profileId->empty()) co_return std::nullopt;
  BuildRequest request;
  request.config = container_.read(patchTravineConfigProvider());
  request.setupState = container_.globalState().getSetupState(profileId, globalRules);
  const ApiRoute route = panel_.route();
  request.apiHosts = route.apiHosts;
  request.campusHosts = route.campusHosts;
  request.forceApiProxy = route.forceApiProxy;
  auto building = builder_.makeRealConfig(std::move(request));
  auto tree = co_await building;
  if (!tree) co_return std::nullopt;
  auto encode = [tree = std::move(tree->json)] { return ConfigBuilder::encodeYaml(tree); };
  auto encoding = QtConcurrent::run(std::move(encode));
  std::string text = co_await encoding;
  auto validating = core_.validateConfig(std::move(text));
  const auto answer = co_await validating;
  if (!answer || answer->empty()) co_return std::nullopt;
  co_return std::optional<std::string>(*answer);
}

// The core refused the configuration and keeps the one it had. A run under
// way goes on when its port still answers; otherwise it is stopped (and the
// system proxy with it) rather than left pointing at a dead port. Either way
// the user reads the core's reason in a dialog.
QCoro::Task<Outcome<void>> SettingsApplier::refused(QString reason) {
  AppLocalizations& texts = *AppLocalizations::current();
  container_.globalState().lastSetupRefusal = reason;
  QString refusal = QStringLiteral("%1: %2").arg(texts.profile(), reason);
  if (isGeoDataFailure(reason)) refusal += QStringLiteral("\n\n") + texts.geoDataUnavailable();
  if (!container_.globalState().isStart() || container_.read(coreStatusProvider()) != CoreStatus::connected) {
    host_.showMessage(refusal);
    co_return std::unexpected(QString());
  }
  bool alive = co_await core_.startListener();
  if (alive) alive = co_await host_.listening();
  if (alive) {
    host_.showMessage(refusal + QStringLiteral("\n\n") + texts.previousConfigKept());
  } else {
    host_.runLost(refusal + QStringLiteral("\n\n") + texts.runStoppedProxyOff());
  }
  co_return std::unexpected(QString());
}

QCoro::Task<Outcome<void>> SettingsApplier::runUpdateTravineConfig() {
  UpdateParams params = container_.read(updateParamsProvider());
  const Outcome<bool> admin = co_await requestAdmin(params.tun.enable);
  if (!admin.has_value()) co_return Done{};
  params.tun.enable = container_.read(realTunEnableProvider());
  const std::string answer = co_await core_.updateConfig(std::move(params));
  if (!answer.empty()) co_return std::unexpected(QString::fromStdString(answer));
  co_return co_await checkListener();
}

QCoro::Task<Outcome<bool>> SettingsApplier::requestAdmin(bool requested) {
  if (requested && !container_.read(realTunEnableProvider())) {
    AuthorizeCode code = AuthorizeCode::none;
    if (authorize_) code = co_await authorize_();
    if (code == AuthorizeCode::error) {
      requested = false;
      // Refused: the stored switch goes off too, so the page shows what runs.
      updatePatchTravineConfig(container_, [](TravineConfig config) -> std::optional<TravineConfig> {
        if (!config.tun.enable) return std::nullopt;
        config.tun.enable = false;
        return config;
      });
    } else if (code == AuthorizeCode::success) {
      container_.set(realTunEnableProvider(), true);
      // The restarted core is set up by the restart itself.
      const auto restarted = co_await host_.restartCore();
      // Either way nothing more is told here: the restart told its own failure.
      if (restarted) co_return fail(AppError());
      co_return fail(restarted.error());
    }
  }
  container_.set(realTunEnableProvider(), requested);
  co_return Outcome<bool>(requested);
}

// The core answers a new configuration or update even when it could not open
// the mixed port (another program holds it); while a run is under way that
// would leave the proxy silently dead, so the listeners are asked again and
// a refusal is reported as the port conflict it is.
QCoro::Task<Outcome<void>> SettingsApplier::checkListener() {
  if (!container_.globalState().isStart() || container_.read(coreStatusProvider()) != CoreStatus::connected) {
    co_return Done{};
  }
  const bool listening = co_await core_.startListener();
  if (listening) co_return Done{};
  co_return std::unexpected(AppLocalizations::current()->portConflictTip());
}

}  // namespace norvane
