// updateGeoData: one geo database fetched again from its configured URL.
// The download goes to a temporary file beside the target and replaces the
// target only once it checks out, so a failed update leaves the working
// file in place; the readers then load the new file.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/geodata/geodata.h"
#include "Harlix/component/geodata/router/records.h"
#include "Harlix/component/mmdb/mmdb.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/path.h"
#include "Harlix/hub/channel/internal.h"

namespace harlix::hub::channel {
namespace {

namespace geodata = component::geodata;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

bool ListParses(const std::string& path, bool geoip) {
  const std::string bytes = ReadAll(path);
  if (geoip) {
    geodata::router::GeoIPList list;
    return geodata::router::Parse(list, bytes) && list.entry_size() > 0;
  }
  geodata::router::GeoSiteList list;
  return geodata::router::Parse(list, bytes) && list.entry_size() > 0;
}

struct GeoKind {
  std::string (*url)();
  bool (*check)(const std::string& path);
  void (*reload)();
};

const std::map<std::string, GeoKind>& Kinds() {
  static const std::map<std::string, GeoKind> kinds = {
      {"MMDB",
       {[] { return component::settings::Current()->Urls.Mmdb; },
        [](const std::string& p) { return component::mmdb::Verify(p); }, [] { component::mmdb::ReloadIP(); }}},
      {"ASN",
       {[] { return component::settings::Current()->Urls.ASN; },
        [](const std::string& p) { return component::mmdb::Verify(p); }, [] { component::mmdb::ReloadASN(); }}},
      {"GEOIP",
       {[] { return component::settings::Current()->Urls.GeoIp; },
        [](const std::string& p) { return ListParses(p, true); }, [] { geodata::RebuildGeoIPCache(); }}},
      {"GEOSITE",
       {[] { return component::settings::Current()->Urls.GeoSite; },
        [](const std::string& p) { return ListParses(p, false); }, [] { geodata::RebuildGeoSiteCache(); }}},
  };
  return kinds;
}

Error UpdateGeoFile(const GeoKind& kind, const std::string& path) {
  const std::string temp = path + ".download";
  std::remove(temp.c_str());
  if (Error err = geodata::DownloadToPath(kind.url(), temp)) {
    std::remove(temp.c_str());
    return Errorf("can't download %s: %w", path, err);
  }
  if (!kind.check(temp)) {
    std::remove(temp.c_str());
    return Errorf("invalid geo data downloaded for %s", path);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = Errorf("rename %s: %w", temp, Error::FromErrno(errno));
    std::remove(temp.c_str());
    return err;
  }
  kind.reload();
  return {};
}

Task<Reply> UpdateGeoData(Json data) {
  std::string error;
  auto doc = DocumentOf(data, error);
  if (!doc) co_return Reply{Json(error)};
  if (!doc->is_object()) co_return Reply{Json("geo-data request is not a JSON object")};
  std::string type, name;
  try {
    type = doc->value("geo-type", std::string());
    name = doc->value("geo-name", std::string());
  } catch (const Json::exception& e) {
    co_return Reply{Json(std::string(e.what()))};
  }
  auto it = Kinds().find(type);
  if (it == Kinds().end()) co_return Reply{Json("")};
  const std::string path = constant::Paths().Resolve(name);
  auto update = [kind = it->second, path] { return UpdateGeoFile(kind, path).Text(); };
  std::string result = co_await RunBlocking(std::move(update));
  co_return Reply{Json(result)};
}

}  // namespace

Handler FindGeoAction(std::string_view method) { return method == "updateGeoData" ? UpdateGeoData : nullptr; }

}  // namespace harlix::hub::channel
