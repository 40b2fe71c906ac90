// The records of the command channel as the app holds them: the request, the
// answer or pushed message, the event, the parameter records a request
// carries and the two result records the app reads from answers.
#pragma once

#include <QDateTime>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/common/app_error.h"
#include "app/models/json_read.h"
#include "app/models/profile.h"
#include "app/models/record.h"
#include "app/models/runtime.h"
#include "app/models/travine_config.h"

namespace norvane {

// Every action name the channel knows; the wire name is the member's name.
// Members the app never sends stay so that every answer line decodes.
NORVANE_ENUM(ActionMethod, message, initTravine, getIsInit, forceGc, shutdown, validateConfig, updateConfig, getConfig,
             getProxies, changeProxy, getTraffic, getTotalTraffic, resetTraffic, asyncTestDelay, getConnections,
             closeConnections, resetConnections, closeConnection, getExternalProviders, getExternalProvider,
             updateGeoData, updateExternalProvider, sideLoadExternalProvider, startLog, stopLog, startListener,
             stopListener, getCountryCode, getMemory, crash, setupConfig, deleteFile, setState, startTun, stopTun,
             getRunTime, updateDns, getAndroidVpnOptions, getCurrentProfileName)

// "crash" is made by the app itself when the channel ends unexpectedly.
NORVANE_ENUM(CoreEventType, log, delay, request, loaded, loadFailed, crash)

// A request line: keys "method", "data", "id" in this order.
struct Action {
  ActionMethod method = ActionMethod::message;
  Json data;
  std::string id;

  Json toJson() const;
  bool operator==(const Action&) const = default;
};
NORVANE_RECORD(Action, method, data, id)

// An answer, or an event when its id is the empty text.
struct ActionResult {
  ActionMethod method = ActionMethod::message;
  Json data;
  std::optional<std::string> id;
  ResultType code = ResultType::success;

  static ActionResult fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  // Success keeps the data; an error carries the data's text as its message.
  Outcome<Json> toResult() const;
  bool operator==(const ActionResult&) const = default;
};
NORVANE_RECORD(ActionResult, method, data, id, code)

struct CoreEvent {
  CoreEventType type = CoreEventType::log;
  Json data;

  static CoreEvent fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const CoreEvent&) const = default;
};
NORVANE_RECORD(CoreEvent, type, data)

struct InitParams {
  std::string homeDir;
  std::int64_t version = 0;

  Json toJson() const;
  bool operator==(const InitParams&) const = default;
};
NORVANE_RECORD(InitParams, homeDir, version)

struct SetupParams {
  std::map<std::string, std::string> selectedMap;
  std::string testUrl;

  Json toJson() const;
  bool operator==(const SetupParams&) const = default;
};
NORVANE_RECORD(SetupParams, selectedMap, testUrl)

// The quick settings; every key is always written.
struct UpdateParams {
  Tun tun;
  std::int64_t mixedPort = 0;
  bool allowLan = false;
  FindProcessMode findProcessMode = FindProcessMode::off;
  Mode mode = Mode::rule;
  LogLevel logLevel = LogLevel::info;
  bool ipv6 = false;
  bool tcpConcurrent = false;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  bool unifiedDelay = false;

  Json toJson() const;
  bool operator==(const UpdateParams&) const = default;
};
NORVANE_RECORD(UpdateParams, tun, mixedPort, allowLan, findProcessMode, mode, logLevel, ipv6, tcpConcurrent,
               externalController, unifiedDelay)

struct ChangeProxyParams {
  std::string groupName;
  std::string proxyName;

  Json toJson() const;
  bool operator==(const ChangeProxyParams&) const = default;
};
NORVANE_RECORD(ChangeProxyParams, groupName, proxyName)

struct UpdateGeoDataParams {
  std::string geoType;  // "MMDB", "ASN", "GEOIP" or "GEOSITE"
  std::string geoName;  // file name inside the data folder
  // The address to download from: the one the resources page shows, which
  // the core only takes over with a set-up that succeeds.
  std::string geoUrl;

  Json toJson() const;
  bool operator==(const UpdateGeoDataParams&) const = default;
};
NORVANE_RECORD(UpdateGeoDataParams, geoType, geoName, geoUrl)

// A delay test of one proxy: the URL to fetch and the time it may take (ms).
struct DelayTestParams {
  std::string proxyName;
  std::int64_t timeout = 0;
  std::string testUrl;

  Json toJson() const;
  bool operator==(const DelayTestParams&) const = default;
};
NORVANE_RECORD(DelayTestParams, proxyName, timeout, testUrl)

// A provider's content handed to the core in place of its download.
struct SideLoadParams {
  std::string providerName;
  std::string data;

  Json toJson() const;
  bool operator==(const SideLoadParams&) const = default;
};
NORVANE_RECORD(SideLoadParams, providerName, data)

// One delay-test result in milliseconds; -1 is a failed test.
struct Delay {
  std::string name;
  std::string url;
  std::optional<std::int64_t> value;

  static Delay fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const Delay&) const = default;
};
NORVANE_RECORD(Delay, name, url, value)

// A proxy or rule provider as the core reports it.
struct ExternalProvider {
  std::string name;
  std::string type;
  std::optional<std::string> path;
  std::int64_t count = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool isUpdating = false;
  std::string vehicleType;
  QDateTime updateAt;

  static ExternalProvider fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const ExternalProvider&) const = default;
};
NORVANE_RECORD(ExternalProvider, name, type, path, count, subscriptionInfo, isUpdating, vehicleType, updateAt)

// The core's "subscription-info" object (capitalised keys, missing ones 0).
SubscriptionInfo subscriptionInfoFormCore(const Json& json);  // throws FormatError

}  // namespace norvane
