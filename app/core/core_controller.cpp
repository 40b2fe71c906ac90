/*
 * Sends typed requests to the core as JSON and reads its answers back into typed values. Requests
 * that need an answer go through call(), which passes them to the service; textCall() and
 * boolCall() reduce the answer to text or a flag, and the typed operations parse that text. Large
 * payloads are encoded or decoded on QtConcurrent workers that own their input, so the lambdas
 * never touch the controller's members. Readers parse inside tryRead and turn its failure into an
 * error or a default, depending on the operation. init() puts the geo files in place before it
 * sends initTravine.
 */
#include "app/core/core_controller.h"

#include <qcoro/qcorofuture.h>

#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdlib>

#include "app/applog/diagnostic_log.h"
#include "app/common/app_error.h"
#include "app/core/core_service.h"
#include "app/models/app_path.h"
#include "app/models/atomic_file.h"

namespace norvane {
namespace {

constexpr std::array<const char*, 4> kGeoFiles = {"GEOIP.harlixdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};

// Missing answers and null data both become "", so callers cannot tell the two apart. A JSON
// string comes back bare, without quotes; other data is dumped, so the number 42 gives "42" and an
// object gives its JSON text.
std::string textOf(const std::optional<ActionResult>& answer) {
  if (!answer || answer->data.is_null()) return {};
  if (answer->data.is_string()) return answer->data.get<std::string>();
  return answer->data.dump();
}

QString jsonTypeName(const Json& value) { return QString::fromUtf8(value.type_name()); }

// Rebuilds the value as a copy, descending into objects and arrays and copying scalars as they
// are. Recursion goes as deep as the value nests.
Json normalizeValue(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = normalizeValue(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(normalizeValue(item));
    return out;
  }
  return value;
}

}  // namespace

// Built on the first call and kept until the program ends. The asset folder is the one beside the
// executable, in place of the constructor's default resource path.
CoreController& CoreController::instance() {
  static CoreController controller(CoreService::instance(), AppPath::instance(),
                                   QDir(AppPath::executableDirPath()).filePath(QStringLiteral("assets/data")));
  return controller;
}

// The service and paths are held by reference, so both must outlive the controller.
CoreController::CoreController(CoreService& service, const AppPath& paths, QString assetDir)
    : service_(service), paths_(paths), assetDir_(std::move(assetDir)) {}

bool CoreController::isCompleted() const { return service_.isCompleted(); }

// The parameters are taken by value because the coroutine may suspend, and a reference to a
// caller's temporary would then dangle. An empty result means no answer came.
QCoro::Task<std::optional<ActionResult>> CoreController::call(ActionMethod method, Json data,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  co_return co_await service_.invokeWhenConnected(method, std::move(data), timeout);
}

QCoro::Task<std::string> CoreController::textCall(ActionMethod method, Json data) {
  auto answer = co_await call(method, std::move(data));
  co_return textOf(answer);
}

// Only a JSON boolean true counts: no answer, null, or the text "true" all give false.
QCoro::Task<bool> CoreController::boolCall(ActionMethod method) {
  auto answer = co_await call(method);
  co_return answer && answer->data.is_boolean() && answer->data.get<bool>();
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// handle. The caller therefore learns neither the answer nor when it came.
void CoreController::fireAndForget(ActionMethod method, Json data) {
  service_.invokeWhenConnected(method, std::move(data));
}

QCoro::Task<Outcome<void>> CoreController::preload() { co_return co_await service_.preload(); }

// Runs synchronously on the calling thread and stops at the first failure. Files copied before
// that stay, so a later call takes up where this one ended.
Outcome<void> CoreController::initGeo(const QString& homeDir, const QString& assetDir) {
  if (!QDir().mkpath(homeDir)) return std::unexpected(QStringLiteral("cannot create %1").arg(homeDir));
  for (const char* name : kGeoFiles) {
    const QString target = QDir(homeDir).filePath(QString::fromLatin1(name));
    // Only existence is checked, not content: a file already in the data folder is never replaced
    // by the bundled one.
    if (QFile::exists(target)) continue;
    QFile asset(QDir(assetDir).filePath(QString::fromLatin1(name)));
    if (!asset.open(QIODevice::ReadOnly)) {
      return std::unexpected(QStringLiteral("%1: %2").arg(asset.fileName(), asset.errorString()));
    }
    QString error;
    if (!writeFileAtomically(target, asset.readAll(), &error)) return std::unexpected(error);
  }
  return {};
}

QCoro::Task<bool> CoreController::init(std::int64_t version) {
  const QString home = paths_.homeDirPath();
  if (auto copied = initGeo(home, assetDir_); !copied) {
    CommonPrint::instance().log(QStringLiteral("Init geo failed: %1").arg(copied.error().describe()), LogLevel::error);
    // An installed handler takes the place of std::exit and may return, so the code below must
    // still end the coroutine.
    if (exitApp_) {
      exitApp_(0);
    } else {
      std::exit(0);
    }
    // Reached only when the handler returned; initTravine is not sent without the geo files.
    co_return false;
  }
  const InitParams params{home.toStdString(), version};
  // The parameters are dumped first, so the core gets a JSON string holding the encoded object,
  // not a nested object. The other calls with a params record do the same.
  auto answer = co_await call(ActionMethod::initTravine, params.toJson().dump());
  co_return answer && answer->data.is_boolean() && answer->data.get<bool>();
}

QCoro::Task<bool> CoreController::isInit() { co_return co_await boolCall(ActionMethod::getIsInit); }

QCoro::Task<std::string> CoreController::setupConfig(SetupParams params, std::function<QCoro::Task<>()> preloadInvoke) {
  // The parameters move into the worker, which encodes them off the calling thread; the request
  // goes out only once the text is ready.
  auto encoding = QtConcurrent::run([params = std::move(params)] { return params.toJson().dump(); });
  const std::string data = co_await encoding;
  const std::string error = co_await textCall(ActionMethod::setupConfig, data);
  if (error.empty() && preloadInvoke) co_await preloadInvoke();
  co_return error;
}

QCoro::Task<std::string> CoreController::updateConfig(UpdateParams params) {
  co_return co_await textCall(ActionMethod::updateConfig, params.toJson().dump());
}

// Only the top level must be an object; an array, for instance, fails with "Invalid config payload
// type: array". Nested values may be of any type.
Outcome<Json> CoreController::normalizeStringKeyedMap(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(QStringLiteral("Invalid config payload type: %1").arg(jsonTypeName(value)));
  }
  return normalizeValue(value);
}

QCoro::Task<Outcome<JsonTree>> CoreController::getConfig(std::string profileId) {
  const QString path = paths_.getProfilePath(QString::fromStdString(profileId));
  auto answer = co_await call(ActionMethod::getConfig, path.toStdString());
  // No answer counts as an empty configuration, not as an error.
  if (!answer) co_return JsonTree(Json::object());
  // A configuration of thousands of proxies is megabytes: read off the UI thread.
  auto reading = QtConcurrent::run([answer = std::move(*answer)]() -> Outcome<JsonTree> {
    const Outcome<Json> result = answer.toResult();
    if (!result) return fail(result.error());
    auto normalized = normalizeStringKeyedMap(*result);
    if (!normalized) return fail(normalized.error());
    return JsonTree(std::move(*normalized));
  });
  co_return co_await reading;
}

// The core is given a path, not the content, so the bytes go through a file that is removed on
// both ways out. The error side reports only a failed write; whatever the core says about the
// configuration comes back as the value.
QCoro::Task<Outcome<std::string>> CoreController::validateFile(QString path, QByteArray bytes) {
  auto writing = QtConcurrent::run([path, bytes = std::move(bytes)]() -> QString {
    QString error;
    // An empty string stands for success here, so a failed write without a message must be given
    // some text, or it would pass for a good one.
    return writeFileAtomically(path, bytes, &error) ? QString() : (error.isEmpty() ? QStringLiteral("write") : error);
  });
  const QString written = co_await writing;
  if (!written.isEmpty()) {
    QFile::remove(path);
    co_return std::unexpected(written);
  }
  const std::string answer = co_await textCall(ActionMethod::validateConfig, path.toStdString());
  // The file must stay until the core has answered, so it is removed only after the wait.
  QFile::remove(path);
  co_return answer;
}

QCoro::Task<Outcome<std::string>> CoreController::validateConfig(std::string text) {
  co_return co_await validateFile(paths_.validateFilePath(), QByteArray::fromStdString(text));
}

QCoro::Task<Outcome<std::string>> CoreController::validateConfigFormBytes(QByteArray bytes) {
  co_return co_await validateFile(paths_.validateFilePath(), std::move(bytes));
}

// If GLOBAL lists ["n1", "g1"] and only g1 has a type that reads as a GroupType, the result is
// GLOBAL and g1, while GLOBAL's members are still the records of both n1 and g1. An empty or
// non-object input gives no groups; a filled map without GLOBAL is an error.
Outcome<std::vector<Group>> CoreController::buildGroups(const Json& proxies) {
  if (!proxies.is_object() || proxies.empty()) return std::vector<Group>{};
  const auto global = proxies.find("GLOBAL");
  if (global == proxies.end()) return std::unexpected(QStringLiteral("getProxies answer has no GLOBAL record"));
  auto isGroup = [&](const std::string& name) {
    const auto record = proxies.find(name);
    if (record == proxies.end() || !record->is_object()) return false;
    const auto type = record->find("type");
    return type != record->end() && type->is_string() &&
           enumFromWord<GroupType>(type->get_ref<const std::string&>()).has_value();
  };
  // GLOBAL goes in without the isGroup check, and the rest follow in the order GLOBAL lists them.
  std::vector<std::string> names{"GLOBAL"};
  if (const auto all = global->find("all"); all != global->end() && all->is_array()) {
    for (const Json& name : *all) {
      if (name.is_string() && isGroup(name.get<std::string>())) names.push_back(name.get<std::string>());
    }
  }
  auto groups = tryRead([&] {
    std::vector<Group> out;
    for (const std::string& name : names) {
      // A copy, because its member list is rewritten below while `proxies` must keep the original
      // records for the lookups of the other groups.
      Json record = proxies.at(name);
      Json members = Json::array();
      if (const auto all = record.find("all"); all != record.end() && all->is_array()) {
        for (const Json& member : *all) {
          if (!member.is_string()) continue;
          // Names without a record are dropped. A member that is itself a group is inserted with
          // its own list still as names, so groups that list each other cause no endless
          // expansion.
          if (const auto found = proxies.find(member.get<std::string>()); found != proxies.end()) {
            members.push_back(*found);
          }
        }
      }
      // Replaced only after the loop, which still walks the old list inside this record.
      record["all"] = std::move(members);
      out.push_back(Group::fromJson(record));
    }
    return out;
  });
  if (!groups) return std::unexpected(QString::fromStdString(groups.error()));
  return *groups;
}

QCoro::Task<Outcome<std::vector<Group>>> CoreController::getProxiesGroups(
    std::string testUrl, DelayMap delays, std::map<std::string, std::string> selectedMap, ProxiesSortType sortType) {
  auto answer = co_await call(ActionMethod::getProxies);
  // No answer becomes null, which the worker treats as an empty map: the result is then an empty
  // group list, not an error.
  Json data = answer ? std::move(answer->data) : Json(nullptr);
  // Read and built off the UI thread: the map of a large profile is megabytes.
  auto building = QtConcurrent::run([data = std::move(data), sorter = sorter_, testUrl = std::move(testUrl),
                                     delays = std::move(delays), selectedMap = std::move(selectedMap),
                                     sortType]() mutable -> Outcome<std::vector<Group>> {
    Json proxies = Json::object();
    if (!data.is_null()) {
      // The core may send the map itself or its JSON text.
      if (data.is_string()) data = parseJsonBounded(data.get<std::string>());
      auto normalized = normalizeStringKeyedMap(data);
      if (!normalized) return std::unexpected(normalized.error());
      proxies = std::move(*normalized);
    }
    auto groups = buildGroups(proxies);
    // The sorter is a copy taken before the work began and runs on this worker thread, so it must
    // not depend on the UI thread. A failed build skips it.
    if (!groups || !sorter) return groups;
    return sorter(std::move(*groups), testUrl, delays, selectedMap, sortType);
  });
  co_return co_await building;
}

// Traffic has no error side: no answer and unreadable text both give a default Traffic.
QCoro::Task<Traffic> CoreController::trafficCall(ActionMethod method, bool onlyProxy) {
  const std::string text = co_await textCall(method, onlyProxy);
  if (text.empty()) co_return Traffic{};
  auto traffic = tryRead([&] { return Traffic::fromJson(parseJsonBounded(text)); });
  co_return traffic.value_or(Traffic{});
}

QCoro::Task<Traffic> CoreController::getTraffic(bool onlyProxy) {
  co_return co_await trafficCall(ActionMethod::getTraffic, onlyProxy);
}

QCoro::Task<Traffic> CoreController::getTotalTraffic(bool onlyProxy) {
  co_return co_await trafficCall(ActionMethod::getTotalTraffic, onlyProxy);
}

void CoreController::resetTraffic() { fireAndForget(ActionMethod::resetTraffic); }
void CoreController::closeConnections() { fireAndForget(ActionMethod::closeConnections); }
void CoreController::resetConnections() { fireAndForget(ActionMethod::resetConnections); }
void CoreController::closeConnection(std::string id) { fireAndForget(ActionMethod::closeConnection, id); }
void CoreController::startLog() { fireAndForget(ActionMethod::startLog); }
void CoreController::stopLog() { fireAndForget(ActionMethod::stopLog); }

// Empty text, which is what a missing answer turns into, is not valid JSON and so never passes for
// an empty list.
Outcome<std::vector<TrackerInfo>> CoreController::decodeConnections(const std::string& text) {
  auto connections = tryRead([&] {
    const Json json = Json::parse(text);
    if (!json.is_object()) throw FormatError("connections answer is not an object");
    std::vector<TrackerInfo> out;
    const auto list = json.find("connections");
    // A missing or null list means no connections; any other type that is not an array is an
    // error.
    if (list == json.end() || list->is_null()) return out;
    if (!list->is_array()) throw FormatError("connections is not a list");
    out.reserve(list->size());
    // The list is all or nothing: an exception from one record ends the whole read.
    for (const Json& item : *list) out.push_back(TrackerInfo::fromJson(item));
    return out;
  });
  if (!connections) return std::unexpected(QString::fromStdString(connections.error()));
  return std::move(*connections);
}

QCoro::Task<Outcome<std::vector<TrackerInfo>>> CoreController::getConnections() {
  std::string text = co_await textCall(ActionMethod::getConnections, nullptr);
  // Thousands of connections take a good part of a frame to decode: a worker
  // thread does it, so the screens keep drawing.
  auto decoding = QtConcurrent::run([text = std::move(text)] { return decodeConnections(text); });
  co_return co_await decoding;
}

// Failures are not reported: no answer, unreadable text and an answer that is not a list all give
// an empty result.
QCoro::Task<std::vector<ExternalProvider>> CoreController::getExternalProviders() {
  const std::string text = co_await textCall(ActionMethod::getExternalProviders, nullptr);
  if (text.empty()) co_return std::vector<ExternalProvider>{};
  auto decoding = QtConcurrent::run([text] {
    auto providers = tryRead([&] {
      const Json json = parseJsonBounded(text);
      if (!json.is_array()) throw FormatError("providers answer is not a list");
      std::vector<ExternalProvider> out;
      for (const Json& item : json) out.push_back(ExternalProvider::fromJson(item));
      return out;
    });
    return providers.value_or(std::vector<ExternalProvider>{});
  });
  co_return co_await decoding;
}

// An empty result covers both no answer and a record that could not be read.
QCoro::Task<std::optional<ExternalProvider>> CoreController::getExternalProvider(std::string name) {
  const std::string text = co_await textCall(ActionMethod::getExternalProvider, name);
  if (text.empty()) co_return std::nullopt;
  auto provider = tryRead([&] { return ExternalProvider::fromJson(parseJsonBounded(text)); });
  if (!provider) co_return std::nullopt;
  co_return std::move(*provider);
}

QCoro::Task<std::string> CoreController::updateExternalProvider(std::string name) {
  co_return co_await textCall(ActionMethod::updateExternalProvider, name);
}

QCoro::Task<std::string> CoreController::sideLoadExternalProvider(std::string content, std::string name) {
  // The record takes the name first, the reverse of this method's arguments. Both are strings, so
  // the compiler would not notice a swap.
  const SideLoadParams params{std::move(name), std::move(content)};
  co_return co_await textCall(ActionMethod::sideLoadExternalProvider, params.toJson().dump());
}

QCoro::Task<std::string> CoreController::updateGeoData(UpdateGeoDataParams params) {
  co_return co_await textCall(ActionMethod::updateGeoData, params.toJson().dump());
}

QCoro::Task<bool> CoreController::startListener() { co_return co_await boolCall(ActionMethod::startListener); }
QCoro::Task<bool> CoreController::stopListener() { co_return co_await boolCall(ActionMethod::stopListener); }

QCoro::Task<Outcome<std::int64_t>> CoreController::getMemory() {
  const std::string text = co_await textCall(ActionMethod::getMemory, nullptr);
  // No answer counts as 0, while text that is present but not a number is an error.
  if (text.empty()) co_return 0;
  bool ok = false;
  // The whole text must be an integer that fits 64 bits: "1048576" is accepted, "12.5" is not.
  const qint64 value = QString::fromStdString(text).toLongLong(&ok);
  if (!ok) co_return std::unexpected(QStringLiteral("FormatException: %1").arg(QString::fromStdString(text)));
  co_return value;
}

// Waits until the call has ended, then ignores its answer.
QCoro::Task<> CoreController::requestGc() { co_await call(ActionMethod::forceGc); }

QCoro::Task<Outcome<Delay>> CoreController::getDelay(std::string testUrl, std::string proxyName) {
  const DelayTestParams request{proxyName, 5000, testUrl};
  // The 6000 ms limit bounds the wait on this side and is separate from the 5000 carried inside
  // the request; changing one does not change the other.
  auto answer = co_await call(ActionMethod::asyncTestDelay, request.toJson().dump(), std::chrono::milliseconds(6000));
  // Without an answer a record with delay -1 is built and encoded, so both cases run through the
  // same reader below and a timeout arrives as a value, not an error.
  std::string text = answer ? textOf(answer) : Delay{proxyName, testUrl, -1}.toJson().dump();
  auto delay = tryRead([&] {
    const Json json = parseJsonBounded(text);
    if (!json.is_object()) throw FormatError("delay answer is not an object: " + text);
    return Delay::fromJson(json);
  });
  if (!delay) co_return std::unexpected(QString::fromStdString(delay.error()));
  co_return std::move(*delay);
}

QCoro::Task<std::string> CoreController::changeProxy(ChangeProxyParams params) {
  co_return co_await textCall(ActionMethod::changeProxy, params.toJson().dump());
}

QCoro::Task<std::string> CoreController::deleteFile(std::string path) {
  co_return co_await textCall(ActionMethod::deleteFile, path);
}

// Nothing is awaited here: the service's shutdown() has already returned when the caller gets the
// task. destroy() below does wait for the service.
QCoro::Task<> CoreController::shutdown() {
  service_.shutdown();
  co_return;
}

QCoro::Task<> CoreController::destroy() { co_await service_.destroy(); }

}  // namespace norvane
