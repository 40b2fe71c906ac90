#include "Harlix/component/updater/geo.h"

#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <span>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/utils/hash.h"
#include "Harlix/component/geodata/geodata.h"
#include "Harlix/component/geodata/loader.h"
#include "Harlix/component/geodata/settings.h"
#include "Harlix/component/mmdb/mmdb.h"
#include "Harlix/component/resource/vehicle.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/component/updater/download.h"
#include "Harlix/component/updater/files.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"

namespace harlix::component::updater {
namespace {

std::atomic<bool> updating{false};

constexpr mode_t kFileMode = 0644;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Opens the new bytes (already in a temporary file) as a MaxMind database.
Error VerifyMaxMind(const std::string&, const std::string& temporary) {
  auto reader = mmdb::ASNReader::Open(temporary);
  return reader ? Error() : reader.error();
}

// The standard list loader must find the list "cn" in the bytes.
Error VerifyGeoIPList(const std::string& bytes, const std::string&) {
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return loader.error();
  auto list = (*loader)->LoadIPByBytes(Bytes(bytes), "cn");
  return list ? Error() : list.error();
}

Error VerifyGeoSiteList(const std::string& bytes, const std::string&) {
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return loader.error();
  auto list = (*loader)->LoadSiteByBytes(Bytes(bytes), "cn");
  return list ? Error() : list.error();
}

// One database: its name in messages, where it comes from and goes to, how
// new bytes are verified and what picks them up afterwards.
struct Database {
  const char* name;
  std::string (*url)();
  std::string (*path)();
  Error (*verify)(const std::string& bytes, const std::string& temporary);
  void (*reload)();          // after a conditional update
  void (*reload_by_path)();  // on every way out of an update to a path
};

const Database kMMDB{"MMDB",        [] { return geodata::MmdbUrl(); }, [] { return constant::Paths().MMDB(); },
                     VerifyMaxMind, [] { mmdb::ReloadIP(); },          [] { mmdb::ReloadIP(); }};
const Database kASN{"ASN",         [] { return geodata::ASNUrl(); }, [] { return constant::Paths().ASN(); },
                    VerifyMaxMind, [] { mmdb::ReloadASN(); },        [] { mmdb::ReloadASN(); }};
const Database kGeoIP{"GeoIP",         [] { return geodata::GeoIpUrl(); },   [] { return constant::Paths().GeoIP(); },
                      VerifyGeoIPList, [] { geodata::RebuildGeoIPCache(); }, nullptr};
const Database kGeoSite{
    "GeoSite",         [] { return geodata::GeoSiteUrl(); },   [] { return constant::Paths().GeoSite(); },
    VerifyGeoSiteList, [] { geodata::RebuildGeoSiteCache(); }, nullptr};

std::string Message(const Database& db, const char* before, const char* after) {
  return std::string(before) + db.name + after;
}

// Verifies `bytes` and renames them over `path`. The new bytes go to a
// temporary file beside `path` first (a MaxMind database is verified by
// opening that file); a refusal removes it, sets `refused` and leaves `path`
// untouched.
Error VerifyAndSave(const Database& db, const std::string& path, const std::string& bytes, bool& refused) {
  refused = false;
  auto temporary = WriteTemporaryBeside(path, bytes, kFileMode);
  if (!temporary) return Errorf(Message(db, "can't save ", " database file: %w"), temporary.error());
  if (Error err = db.verify(bytes, *temporary)) {
    ::unlink(temporary->c_str());
    refused = true;
    return Errorf(Message(db, "invalid ", " database file: %s"), err.Text());
  }
  if (Error err = RenameOver(*temporary, path)) return Errorf(Message(db, "can't save ", " database file: %w"), err);
  return {};
}

Error UpdateConditionally(const Database& db) {
  if (Runtime::CurrentWorker() >= 0) return Error::New("geo update not available on a worker thread");
  const std::string path = db.path();
  resource::HTTPVehicle vehicle(db.url(), path, "", {}, std::chrono::seconds(90), 0);
  common::utils::HashType current;
  if (auto old = ReadFile(path)) current = common::utils::MakeHash(*old);
  auto content = BlockOn(vehicle.Read(settings::WithCurrent(Context::Background()), current));
  if (!content) return Errorf(Message(db, "can't download ", " database file: %w"), content.error());
  if (content->hash == current) return {};
  if (content->bytes.empty()) return Error::New(Message(db, "can't download ", " database file: no data"));
  const std::string bytes(content->bytes.begin(), content->bytes.end());
  bool refused = false;
  Error err = VerifyAndSave(db, path, bytes, refused);
  // A refused download touched nothing, so nothing is reloaded; after a
  // failed write the engine reloads whatever the file holds.
  if (!refused) db.reload();
  return err;
}

Error UpdateToPath(const Database& db, const std::string& path, const std::string& url) {
  Error err;
  auto bytes = DownloadForBytes(url.empty() ? db.url() : url);
  if (!bytes) {
    err = Errorf(Message(db, "can't download ", " database file: %w"), bytes.error());
  } else {
    bool refused = false;
    err = VerifyAndSave(db, path, *bytes, refused);
  }
  if (db.reload_by_path) db.reload_by_path();
  return err;
}

// The databases in use, side by side; the error that came first in time.
Error updateGeoDatabases() {
  std::mutex mu;
  Error first;
  std::vector<std::future<void>> tasks;
  auto start = [&](Error (*update)()) {
    tasks.push_back(std::async(std::launch::async, [&mu, &first, update] {
      Error err = update();
      std::lock_guard lk(mu);
      if (err && !first) first = err;
    }));
  };
  if (geodata::GeoIpEnable()) start(geodata::GeodataMode() ? UpdateGeoIp : UpdateMMDB);
  if (geodata::ASNEnable()) start(UpdateASN);
  if (geodata::GeoSiteEnable()) start(UpdateGeoSite);
  for (auto& t : tasks) t.wait();
  return first;
}

}  // namespace

Error UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (updating.exchange(true)) return Error::New("GEO database is updating, skip");
  log::Infoln("[GEO] Updating GEO database");
  Error err = updateGeoDatabases();
  updating.store(false);
  if (err) log::Errorln("[GEO] update GEO database error: %s", err.Text());
  return err;
}

Error UpdateMMDB() { return UpdateConditionally(kMMDB); }
Error UpdateASN() { return UpdateConditionally(kASN); }
Error UpdateGeoIp() { return UpdateConditionally(kGeoIP); }
Error UpdateGeoSite() { return UpdateConditionally(kGeoSite); }

Error UpdateMMDBWithPath(const std::string& path, const std::string& url) { return UpdateToPath(kMMDB, path, url); }
Error UpdateASNWithPath(const std::string& path, const std::string& url) { return UpdateToPath(kASN, path, url); }
Error UpdateGeoIpWithPath(const std::string& path, const std::string& url) { return UpdateToPath(kGeoIP, path, url); }
Error UpdateGeoSiteWithPath(const std::string& path, const std::string& url) {
  return UpdateToPath(kGeoSite, path, url);
}

}  // namespace harlix::component::updater
