// The typed facade over the core's actions: each operation builds its request
// data, sends it through the link (waiting up to the link's connect limit for
// a core) and turns the answer into a typed value, with a fixed default when
// no answer comes. Only the operations named below can fail.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/app_error.h"
#include "app/core/channel_records.h"
#include "app/models/view_state.h"

namespace norvane {

class CoreService;
class AppPath;

// Orders the members of each group; default: unchanged.
using GroupSorter =
    std::function<std::vector<Group>(std::vector<Group> groups, const std::string& testUrl, const DelayMap& delays,
                                     const std::map<std::string, std::string>& selectedMap, ProxiesSortType sortType)>;

class CoreController {
 public:
  static CoreController& instance();
  CoreController(CoreService& service, const AppPath& paths, QString assetDir = QStringLiteral(":/assets/data"));

  // Starts the core; launch and connection failures pass through.
  QCoro::Task<Outcome<void>> preload();
  // Copies missing geo files into the data folder (the app ends with status 0
  // when that fails), then initTravine.
  QCoro::Task<bool> init(std::int64_t version);
  QCoro::Task<bool> isInit();
  // "" on success (then `preloadInvoke` runs, awaited), else the core's error.
  QCoro::Task<std::string> setupConfig(SetupParams params, std::function<QCoro::Task<>()> preloadInvoke = {});
  QCoro::Task<std::string> updateConfig(UpdateParams params);
  // The profile's configuration as a map; the core's error text fails it
  // (an error Result carrying that text).
  QCoro::Task<Outcome<JsonTree>> getConfig(std::string profileId);
  QCoro::Task<Outcome<std::string>> validateConfig(std::string text);
  QCoro::Task<Outcome<std::string>> validateConfigFormBytes(QByteArray bytes);
  QCoro::Task<Outcome<std::vector<Group>>> getProxiesGroups(std::string testUrl, DelayMap delays,
                                                            std::map<std::string, std::string> selectedMap,
                                                            ProxiesSortType sortType);
  QCoro::Task<Traffic> getTraffic(bool onlyProxy);
  QCoro::Task<Traffic> getTotalTraffic(bool onlyProxy);
  void resetTraffic();
  QCoro::Task<Outcome<std::vector<TrackerInfo>>> getConnections();
  void closeConnections();
  void resetConnections();
  void closeConnection(std::string id);
  QCoro::Task<std::vector<ExternalProvider>> getExternalProviders();
  QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(std::string name);
  QCoro::Task<std::string> updateExternalProvider(std::string name);
  QCoro::Task<std::string> sideLoadExternalProvider(std::string content, std::string name);
  QCoro::Task<std::string> updateGeoData(UpdateGeoDataParams params);
  QCoro::Task<bool> startListener();
  QCoro::Task<bool> stopListener();
  void startLog();
  void stopLog();
  QCoro::Task<Outcome<std::int64_t>> getMemory();
  QCoro::Task<> requestGc();
  QCoro::Task<Outcome<Delay>> getDelay(std::string testUrl, std::string proxyName);
  QCoro::Task<std::string> changeProxy(ChangeProxyParams params);
  QCoro::Task<std::string> deleteFile(std::string path);
  QCoro::Task<> shutdown();
  QCoro::Task<> destroy();
  bool isCompleted() const;

  void setGroupSorter(GroupSorter sorter) { sorter_ = std::move(sorter); }
  // Ends the app when the geo files cannot be copied; default ::exit.
  void setExitApp(std::function<void(int)> exitApp) { exitApp_ = std::move(exitApp); }

  // The connection records of a getConnections answer (a missing list gives
  // none); safe on any thread.
  static Outcome<std::vector<TrackerInfo>> decodeConnections(const std::string& text);
  // Every map in `value` with text keys; none when `value` is not a map.
  static Outcome<Json> normalizeStringKeyedMap(const Json& value);
  // The group list from a getProxies answer ("GLOBAL" first, then the groups
  // GLOBAL lists, members resolved to their records).
  static Outcome<std::vector<Group>> buildGroups(const Json& proxies);
  // Copies "GEOIP.harlixdb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb" from
  // `assetDir` when missing in `homeDir`.
  static Outcome<void> initGeo(const QString& homeDir, const QString& assetDir);

 private:
  QCoro::Task<std::optional<ActionResult>> call(ActionMethod method, Json data = nullptr,
                                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  QCoro::Task<std::string> textCall(ActionMethod method, Json data);
  QCoro::Task<bool> boolCall(ActionMethod method);
  QCoro::Task<Traffic> trafficCall(ActionMethod method, bool onlyProxy);
  void fireAndForget(ActionMethod method, Json data = nullptr);
  QCoro::Task<Outcome<std::string>> validateFile(QString path, QByteArray bytes);

  CoreService& service_;
  const AppPath& paths_;
  QString assetDir_;
  GroupSorter sorter_;
  std::function<void(int)> exitApp_;
};

}  // namespace norvane
