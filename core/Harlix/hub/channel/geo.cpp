// updateGeoData: one geo database fetched afresh from the URL the request
// names ("geo-url"), else from its configured URL, and saved to a file of the home folder (the geo database updater
// checks the download before it replaces anything).
#include "Harlix/component/updater/geo.h"

#include <map>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/constant/path.h"
#include "Harlix/hub/channel/internal.h"

namespace harlix::hub::channel {
namespace {

namespace updater = component::updater;

const std::map<std::string, Error (*)(const std::string&, const std::string&)>& Kinds() {
  static const std::map<std::string, Error (*)(const std::string&, const std::string&)> kinds = {
      {"MMDB", updater::UpdateMMDBWithPath},
      {"ASN", updater::UpdateASNWithPath},
      {"GEOIP", updater::UpdateGeoIpWithPath},
      {"GEOSITE", updater::UpdateGeoSiteWithPath},
  };
  return kinds;
}

Task<Reply> UpdateGeoData(Json data) {
  std::string error;
  auto doc = DocumentOf(data, error);
  if (!doc) co_return Reply{Json(error)};
  if (!doc->is_object()) co_return Reply{Json("geo-data request is not a JSON object")};
  std::string type, name, url;
  try {
    type = doc->value("geo-type", std::string());
    name = doc->value("geo-name", std::string());
    url = doc->value("geo-url", std::string());
  } catch (const Json::exception& e) {
    co_return Reply{Json(std::string(e.what()))};
  }
  auto it = Kinds().find(type);
  if (it == Kinds().end()) co_return Reply{Json("")};
  const std::string path = constant::Paths().Resolve(name);
  auto update = [fn = it->second, path, url] { return fn(path, url).Text(); };
  std::string result = co_await RunBlocking(std::move(update));
  co_return Reply{Json(result)};
}

}  // namespace

std::span<const ActionRow> GeoActions() {
  static constexpr ActionRow kRows[] = {{"updateGeoData", UpdateGeoData}};
  return kRows;
}

}  // namespace harlix::hub::channel
