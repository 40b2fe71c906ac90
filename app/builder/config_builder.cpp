/*
 * Builds the engine's configuration from a profile and the user's settings, writes it to disk and
 * hands it to the core. A build reads the profile, runs the override script if there is one, picks
 * the target for API traffic and then assembles the tree on a worker from its own copies. Set-up
 * adds the file write, also on a worker, and calls the core once that has succeeded, so a failed
 * step leaves the former file and the core as they were. A preview runs the same build without the
 * last two steps.
 */
#include "app/builder/config_builder.h"

#include <qcoro/qcorofuture.h>

#include <QDir>
#include <QFileDevice>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <mutex>

#include "app/builder/script_override.h"
#include "app/common/app_error.h"
#include "app/models/app_path.h"
#include "app/system/yaml.h"

namespace norvane {
namespace {

// The external controller's secret: 32 random hexadecimal digits, made once
// per run, so the controller is never open without one.
std::string controllerSecret() {
  // A static local is initialised once even when several threads arrive together, so all builders
  // without a secret of their own share this one.
  static const std::string secret = [] {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex().toStdString();
  }();
  return secret;
}

}  // namespace

ConfigBuilder::ConfigBuilder(GlobalState& state, const AppPath& paths, ProfileConfigSource source, CoreSetup setup,
                             LandingHooks landing, Notifier showNotice)
    : state_(state),
      paths_(paths),
      source_(std::move(source)),
      setup_(std::move(setup)),
      landing_(std::move(landing)),
      showNotice_(std::move(showNotice)),
      scriptTimeLimit_(kScriptTimeLimit) {}

QCoro::Task<Outcome<JsonTree>> ConfigBuilder::getProfileConfig(std::string profileId) {
  auto config = co_await source_(std::move(profileId));
  if (!config) co_return fail(config.error());
  Json tree = std::move(config->json);
  // A profile that is not a map counts as empty, so the key lookups after this can rely on an
  // object.
  if (!tree.is_object()) tree = Json::object();
  if (auto rule = tree.find("rule"); rule != tree.end()) {
    // The value is moved out first because the erase destroys it and invalidates the iterator.
    Json rules = std::move(*rule);
    tree.erase("rule");
    tree["rules"] = std::move(rules);
  }
  co_return JsonTree(std::move(tree));
}

QCoro::Task<Outcome<JsonTree>> ConfigBuilder::makeRealConfig(BuildRequest request) {
  // Refers to the by-value parameter, which lives in the coroutine's frame and so outlasts the
  // suspensions below.
  const SetupState& setup = request.setupState;
  if (!setup.profileId || setup.profileId->empty()) co_return JsonTree(Json::object());

  auto profileTree = co_await getProfileConfig(*setup.profileId);
  if (!profileTree.has_value()) co_return profileTree;

  std::optional<std::string> script;
  std::vector<Rule> addedRules;
  if (setup.overwriteType == OverwriteType::script) {
    // In script mode the added rules stay empty: the script and the added rules exclude each
    // other.
    script = setup.scriptContent;
  } else {
    addedRules = setup.addedRules;
  }
  const auto& network = state_.config.networkProps;
  TravineConfig effective = request.config;
  // Changes a copy, so the request keeps the TUN settings that the user chose.
  effective.tun = request.config.tun.getRealTun(network.routeMode);

  Json tree = std::move(profileTree->json);
  // An empty script counts as none and leaves the profile's tree as it is.
  if (script && !script->empty()) {
    auto evaluated = evaluateOverrideScript(*script, std::move(tree), scriptTimeLimit_);
    if (!evaluated) co_return fail(evaluated.error());
    tree = std::move(*evaluated);
  }

  std::optional<Json> landingItem;
  // Awaited before the active item is asked for, so that the answer can rest on what was loaded.
  if (landing_.load) co_await landing_.load();
  if (landing_.activeItem) landingItem = landing_.activeItem();

  // Has to follow the script, which may add or rename groups, and to precede the move of the tree
  // into the inputs.
  const auto apiTarget = resolveApiProxyTargetGroup(tree);
  AssemblyInputs inputs;
  inputs.apiRules =
      request.forceApiProxy ? buildHostRoutingRules(request.apiHosts, apiTarget) : std::vector<std::string>{};
  if (network.routeMode == RouteMode::bypassPrivate) {
    inputs.campusRules = buildHostRoutingRules(request.campusHosts, "DIRECT");
  }
  inputs.tree = std::move(tree);
  inputs.config = std::move(effective);
  inputs.addedRules = std::move(addedRules);
  inputs.landingItem = std::move(landingItem);
  inputs.overrideDns = state_.config.overrideDns;
  inputs.appendSystemDns = network.appendSystemDns;
  inputs.profileId = *setup.profileId;
  inputs.profilesPath = paths_.profilesPath().toStdString();
  // A secret set on the builder wins over the one generated for the run.
  inputs.controllerSecret = controllerSecret_.empty() ? controllerSecret() : controllerSecret_;

  // The assembly runs on a worker with its own copies; errors come back as text.
  auto assemble = [inputs = std::move(inputs), inject = landing_.inject]() mutable -> Outcome<JsonTree> {
    try {
      return JsonTree(assembleConfig(std::move(inputs), inject));
    } catch (const std::exception& error) {
      return fail(error.what());
    }
  };
  auto future = QtConcurrent::run(std::move(assemble));
  co_return co_await future;
}

std::string ConfigBuilder::encodeYaml(const Json& tree) { return Yaml::instance().encode(tree); }

std::optional<std::string> ConfigBuilder::writeConfigFile(const QString& path, const std::string& text) {
  // Two set-ups may overlap; their writes take turns and the later one wins.
  static std::mutex writeMutex;
  // Held until the function returns, so that the commit is covered too.
  std::lock_guard lock(writeMutex);
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return "cannot create the folder of " + path.toStdString();
  // The text goes to a temporary file that replaces the target on commit, so a failure before that
  // leaves the last good configuration whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return file.errorString().toStdString();
  // Set before the first byte is written, because the text contains credentials such as the
  // controller's secret.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const QByteArray bytes = QByteArray::fromStdString(text);
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return file.errorString().toStdString();
  }
  if (!file.commit()) return file.errorString().toStdString();
  return std::nullopt;
}

QCoro::Task<Outcome<std::string>> ConfigBuilder::setupConfig(BuildRequest request,
                                                             std::function<QCoro::Task<>()> preload) {
  auto tree = co_await makeRealConfig(std::move(request));
  if (!tree) co_return fail(tree.error());
  auto write = [tree = std::move(tree->json), path = paths_.configFilePath()]() -> std::optional<std::string> {
    return writeConfigFile(path, encodeYaml(tree));
  };
  auto future = QtConcurrent::run(std::move(write));
  const auto failure = co_await future;
  if (failure) co_return fail(*failure);
  // Read after the write, so the core gets the selections as they are now and not as they were
  // when the build began.
  auto params = getSetupParams();
  co_return co_await setup_(std::move(params), std::move(preload));
}

QCoro::Task<Json> ConfigBuilder::getConfigMap(std::string profileId) {
  BuildRequest request;
  request.config = state_.config.patchTravineConfig;
  request.setupState = state_.getSetupState(profileId);
  auto tree = co_await makeRealConfig(std::move(request));
  if (tree) co_return std::move(tree->json);
  if (showNotice_) showNotice_(tree.error().textStd());
  co_return Json::object();
}

SetupParams ConfigBuilder::getSetupParams() const {
  SetupParams params;
  if (const auto profile = state_.config.currentProfile()) params.selectedMap = profile->selectedMap;
  // Without an active item there is no chain to point to, and the stored choice for GLOBAL stays.
  if (landing_.activeItem && landing_.globalTarget && landing_.activeItem()) {
    if (auto global = params.selectedMap.find("GLOBAL"); global != params.selectedMap.end()) {
      if (auto target = landing_.globalTarget(global->second)) global->second = *target;
    }
  }
  params.testUrl = state_.config.appSetting.testUrl;
  return params;
}

}  // namespace norvane
