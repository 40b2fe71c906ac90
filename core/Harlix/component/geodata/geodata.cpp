/*
 * Makes sure the geo list and database files are on disk and usable, and turns selectors from
 * rules into matchers that are built once and shared. An initialisation takes its kind's lock,
 * downloads a missing file, checks it and fetches a replacement when the check fails; for list
 * files the check is itself a load of the "CN" matcher through the caches. Loads run against the
 * currently published cache object, which a clear or rebuild replaces as a whole before it raises
 * the generation counter.
 */
#include "Harlix/component/geodata/geodata.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/geodata/flight.h"
#include "Harlix/component/geodata/loader.h"
#include "Harlix/component/geodata/settings.h"
#include "Harlix/component/geodata/strmatcher/matchers.h"
#include "Harlix/component/mmdb/mmdb.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"

namespace harlix::component::geodata {
namespace {

using DomainList = std::shared_ptr<const std::vector<router::Domain>>;

// The selectors that loaded through a cache, so that a rebuild can build
// them again.
class Used {
 public:
  void Add(const std::string& selector) {
    std::lock_guard lk(mu_);
    selectors_.insert(selector);
  }
  std::set<std::string> All() const {
    std::lock_guard lk(mu_);
    return selectors_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> selectors_;
};

// `lists` holds the unfiltered records by list name and `matchers` the built matchers by
// normalised key, so "cn" and "cn@ads" give two matchers but read the list once. The matcher kind
// and the loader are not part of a key: entries built under an earlier setting stay until the
// caches are replaced.
struct SiteCaches {
  FlightCache<DomainList> lists;
  FlightCache<router::DomainMatcherPtr> matchers;
  Used used;
};
struct IPCaches {
  FlightCache<router::IPMatcherPtr> matchers;
  Used used;
};

// Each kind's caches are swapped whole: a rebuild fills fresh ones and
// publishes them at once, so matches find every matcher built.
common::atomic::SharedSlot<SiteCaches> site_caches{std::make_shared<SiteCaches>()};
common::atomic::SharedSlot<IPCaches> ip_caches{std::make_shared<IPCaches>()};

std::atomic<bool> geo_site_in_use{false}, geo_ip_in_use{false}, asn_in_use{false};
std::atomic<std::uint64_t> geo_site_generation{0}, geo_ip_generation{0};

// A count and not a flag, so holds can nest; per thread, so a check on one thread does not stop
// the downloads of another.
thread_local int files_held = 0;

std::string Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The steps every file kind shares: download a missing file, verify it once,
// and replace a broken one by a second download that is not verified again.
struct FileKind {
  const char* missing;          // info when the file is missing
  const char* download_failed;  // "can't download ...: %s" of the first download
  const char* finished;         // info after the first download, or null
  const char* invalid;          // warning when the check fails
  const char* redownload_failed;
};

// Downloads a missing file; true in `downloaded` when it did.
Error EnsurePresent(const FileKind& k, const std::string& url, const std::string& path, bool& downloaded) {
  downloaded = false;
  if (Exists(path)) return {};
  if (FilesHeld()) return ErrFilesHeld();
  log::Infoln(k.missing);
  if (Error err = DownloadToPath(url, path)) return Errorf(k.download_failed, err.Text());
  if (k.finished) log::Infoln(k.finished);
  downloaded = true;
  return {};
}

// The broken file stays until a download replaces it (the downloader
// renames a complete file over it): a failed download deletes nothing.
Error Replace(const FileKind& k, const std::string& url, const std::string& path) {
  if (Error err = DownloadToPath(url, path)) return Errorf(k.redownload_failed, err.Text());
  return {};
}

const FileKind kGeoSiteFile{"Can't find GeoSite.dat, start download", "can't download GeoSite.dat: %s",
                            "Download GeoSite.dat finish", "GeoSite.dat invalid, remove and download: %s",
                            "can't download GeoSite.dat: %s"};
const FileKind kGeoIPFile{"Can't find GeoIP.dat, start download", "can't download GeoIP.dat: %s",
                          "Download GeoIP.dat finish", "GeoIP.dat invalid, remove and download: %s",
                          "can't download GeoIP.dat: %s"};
// The null `finished` leaves out the line after the first download. The warning has no %s because
// InitDatabase passes no text, where CheckList passes the error of the check.
const FileKind kMMDBFile{"Can't find MMDB, start download", "can't download MMDB: %s", nullptr,
                         "MMDB invalid, remove and download", "can't download MMDB: %s"};
const FileKind kASNFile{"Can't find ASN.mmdb, start download", "can't download ASN.mmdb: %s",
                        "Download ASN.mmdb finish", "ASN invalid, remove and download", "can't download ASN: %s"};

// A list file is sound when it gives the "CN" matcher; a broken one is
// replaced by a second download.
Error CheckList(const FileKind& k, const std::string& url, const std::string& path, const std::string& name) {
  // Verify goes by file name, so `name` must be the current name of the file at `path`; otherwise
  // the result is "not support name" and the file would count as broken.
  if (Error err = Verify(name)) {
    if (FilesHeld()) return ErrFilesHeld();
    log::Warnln(k.invalid, err.Text());
    return Replace(k, url, path);
  }
  return {};
}

// A MaxMind database: present, then checked by opening it.
Error InitDatabase(const FileKind& k, const std::string& url, const std::string& path) {
  // Here true means sound, the reverse of the Error tests elsewhere.
  if (mmdb::Verify(path)) return {};
  if (FilesHeld()) return ErrFilesHeld();
  log::Warnln(k.invalid);
  return Replace(k, url, path);
}

}  // namespace

HoldFiles::HoldFiles() { ++files_held; }
HoldFiles::~HoldFiles() { --files_held; }
bool FilesHeld() { return files_held > 0; }
const Error& ErrFilesHeld() {
  static const Error err = Error::New("geo file missing or unusable, not fetched while checking");
  return err;
}

Error DownloadToPath(const std::string& url, const std::string& path) {
  // One snapshot serves both the test and the call, so a service published in between cannot leave
  // an empty function to be called.
  const constant::EngineServicesPtr services = constant::Services();
  if (!services->download_geo_file) return Error::New("geodata download not available", ErrorKind::kUnsupported);
  return services->download_geo_file(url, path);
}

bool GeoSiteEnable() { return geo_site_in_use.load(); }
bool GeoIpEnable() { return geo_ip_in_use.load(); }
bool ASNEnable() { return asn_in_use.load(); }

Error GeoFiles::InitGeoSite() {
  geo_site_in_use.store(true);
  // Held through the download and the check: a second caller waits and, after a success, finds the
  // file present and verified instead of fetching it too.
  std::lock_guard lk(site_mu_);
  const std::string path = constant::Paths().GeoSite();
  bool downloaded = false;
  if (Error err = EnsurePresent(kGeoSiteFile, GeoSiteUrl(), path, downloaded)) return err;
  if (downloaded) geo_site_verified_ = false;
  if (geo_site_verified_) return {};
  if (Error err = CheckList(kGeoSiteFile, GeoSiteUrl(), path, constant::GeoSiteFileName())) return err;
  // Also reached after a replacement download, whose content was not checked, so the next call
  // returns early as long as the file exists.
  geo_site_verified_ = true;
  return {};
}

// One state value covers both sources: after the list file was verified (1), a switch to database
// mode finds 1 instead of 2 and checks the database, and the reverse.
Error GeoFiles::InitGeoIP() {
  geo_ip_in_use.store(true);
  std::lock_guard lk(ip_mu_);
  bool downloaded = false;
  if (GeodataMode()) {
    const std::string path = constant::Paths().GeoIP();
    if (Error err = EnsurePresent(kGeoIPFile, GeoIpUrl(), path, downloaded)) return err;
    if (downloaded) geo_ip_verified_as_ = 0;
    if (geo_ip_verified_as_ == 1) return {};
    if (Error err = CheckList(kGeoIPFile, GeoIpUrl(), path, constant::GeoIPFileName())) return err;
    geo_ip_verified_as_ = 1;
    return {};
  }
  // A freshly downloaded database leaves the state as it was.
  const std::string path = constant::Paths().MMDB();
  if (Error err = EnsurePresent(kMMDBFile, MmdbUrl(), path, downloaded)) return err;
  if (geo_ip_verified_as_ == 2) return {};
  if (Error err = InitDatabase(kMMDBFile, MmdbUrl(), path)) return err;
  geo_ip_verified_as_ = 2;
  return {};
}

Error GeoFiles::InitASN() {
  asn_in_use.store(true);
  std::lock_guard lk(asn_mu_);
  const std::string path = constant::Paths().ASN();
  bool downloaded = false;
  if (Error err = EnsurePresent(kASNFile, ASNUrl(), path, downloaded)) return err;
  if (downloaded) asn_verified_ = false;
  if (asn_verified_) return {};
  if (Error err = InitDatabase(kASNFile, ASNUrl(), path)) return err;
  asn_verified_ = true;
  return {};
}

GeoFiles& Files() {
  static GeoFiles files;
  return files;
}

Error Verify(std::string_view name) {
  if (name == constant::GeoSiteFileName()) {
    // The load lowers the selector to "cn", and a success leaves that matcher in the caches for
    // the rules that follow. A Result is true on success, an Error on failure, hence the two
    // branches.
    auto m = LoadGeoSiteMatcher("CN");
    return m ? Error() : m.error();
  }
  if (name == constant::GeoIPFileName()) {
    auto m = LoadGeoIPMatcher("CN");
    return m ? Error() : m.error();
  }
  return Error::New("not support name");
}

std::string AttributeList::String() const {
  std::string out;
  for (const std::string& n : names_) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// With no names this is true for each record, but LoadSite skips the filter then. A record must
// carry all the names: for "ads" and "!cn", one having only "ads" fails.
bool AttributeList::Match(const router::Domain& domain) const {
  return std::all_of(names_.begin(), names_.end(), [&](const std::string& name) {
    return std::any_of(domain.attribute().begin(), domain.attribute().end(),
                       [&](const router::DomainAttribute& a) { return common::utils::EqualFoldAscii(a.key(), name); });
  });
}

namespace {

// Strips one "!", normalises the rest into a key, and builds under that key unless the cache has
// it; the negation is applied last, outside the cache. For "!Category-Ads@ADS" the key is
// "category-ads@ads".
Result<router::DomainMatcherPtr> LoadSite(SiteCaches& caches, std::string_view selector) {
  const Error empty_code = Error::New("country code could not be empty");
  if (selector.empty()) return Fail(empty_code);
  const bool negate = selector.front() == '!';
  if (negate) selector.remove_prefix(1);
  if (selector.empty()) return Fail(empty_code);

  const std::string text = common::utils::AsciiLower(selector);
  std::vector<std::string> pieces;
  // There is at least one piece, so front() below is valid: "cn" gives {"cn"}, and "cn@" gives
  // {"cn", ""}, whose empty second piece is dropped after trimming.
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find('@', start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::string list_name = Trim(pieces.front());
  std::vector<std::string> names;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (std::string n = Trim(pieces[i]); !n.empty()) names.push_back(std::move(n));
  }
  const AttributeList attrs(std::move(names));
  if (list_name.empty()) return Fail(Errorf("empty listname in rule: %s", text));

  const std::string key = attrs.IsEmpty() ? list_name : list_name + "@" + attrs.String();
  auto outcome = caches.matchers.Do(key, [&]() -> Result<router::DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: %s", key);
    auto list = caches.lists.Do(list_name, [&]() -> Result<DomainList> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return Fail(loader.error());
      auto domains = (*loader)->LoadGeoSite(list_name);
      if (!domains) return Fail(domains.error());
      return std::make_shared<const std::vector<router::Domain>>(std::move(*domains));
    });
    if (!list.value) {
      // Only a caller whose outcome is not shared removes the failed entry, so that a later
      // request tries the load again.
      if (!list.shared) caches.lists.Forget(list_name);
      return Fail(list.value.error());
    }
    std::vector<router::Domain> picked;
    // A view into the cached list, which `list` keeps alive, or into `picked` below; both must
    // last until the matcher is constructed, so `picked` is declared outside the branch.
    std::span<const router::Domain> domains = **list.value;
    if (!attrs.IsEmpty()) {
      std::copy_if(domains.begin(), domains.end(), std::back_inserter(picked),
                   [&](const router::Domain& d) { return attrs.Match(d); });
      if (picked.empty()) log::Warnln("attribute match no rule: geosite: %s", text);
      domains = picked;
    } else if (text.find('@') != std::string::npos) {
      log::Warnln("empty attribute list: %s", text);
    }
    return SiteMatcher() == "mph" ? router::NewMphMatcherGroup(domains) : router::NewSuccinctMatcherGroup(domains);
  });
  if (!outcome.value) {
    if (!outcome.shared) caches.matchers.Forget(key);
    return Fail(outcome.value.error());
  }
  // Recorded only after success and without the "!", so a rebuild prepares the positive matcher
  // that both forms use.
  caches.used.Add(std::string(selector));
  return negate ? router::NewNotDomainMatcherGroup(*outcome.value) : *outcome.value;
}

// Works like LoadSite but without trimming or attributes, and with a single emptiness test before
// the "!" is stripped: "!" goes on with an empty code and the loader decides.
Result<router::IPMatcherPtr> LoadIP(IPCaches& caches, std::string_view selector) {
  if (selector.empty()) return Fail(Error::New("country code could not be empty"));
  const bool negate = selector.front() == '!';
  if (negate) selector.remove_prefix(1);
  const std::string code = common::utils::AsciiLower(selector);
  auto outcome = caches.matchers.Do(code, [&]() -> Result<router::IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: %s", code);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Fail(loader.error());
    auto cidrs = (*loader)->LoadGeoIP(code);
    if (!cidrs) return Fail(cidrs.error());
    return router::NewGeoIPMatcher(*cidrs);
  });
  if (!outcome.value) {
    if (!outcome.shared) {
      caches.matchers.Forget(code);
      log::Warnln("Load GeoIP rule: %s", code);
    }
    return Fail(outcome.value.error());
  }
  caches.used.Add(code);
  return negate ? router::NewNotIpMatcherGroup(*outcome.value) : *outcome.value;
}

}  // namespace

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view selector) {
  // The pointer returned by load() lives until the call ends, so a clear or rebuild meanwhile does
  // not destroy the caches in use.
  return LoadSite(*site_caches.load(), selector);
}

Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view selector) { return LoadIP(*ip_caches.load(), selector); }

void ClearGeoSiteCache() {
  // The new caches go in before the counter moves. The other way round, a caller could see the new
  // generation, still take an old matcher and keep it as current.
  site_caches.store(std::make_shared<SiteCaches>());
  geo_site_generation.fetch_add(1);
}

void ClearGeoIPCache() {
  ip_caches.store(std::make_shared<IPCaches>());
  geo_ip_generation.fetch_add(1);
}

void RebuildGeoSiteCache() {
  auto fresh = std::make_shared<SiteCaches>();
  // LoadSite registers each success in the fresh caches, so the next rebuild knows it. A selector
  // that fails, for instance because its list is gone, drops out of the set and is tried again at
  // its next request.
  for (const std::string& selector : site_caches.load()->used.All()) (void)LoadSite(*fresh, selector);
  site_caches.store(std::move(fresh));
  geo_site_generation.fetch_add(1);
}

void RebuildGeoIPCache() {
  auto fresh = std::make_shared<IPCaches>();
  for (const std::string& code : ip_caches.load()->used.All()) (void)LoadIP(*fresh, code);
  ip_caches.store(std::move(fresh));
  geo_ip_generation.fetch_add(1);
}

std::uint64_t GeoSiteCacheGeneration() { return geo_site_generation.load(); }
std::uint64_t GeoIPCacheGeneration() { return geo_ip_generation.load(); }

}  // namespace harlix::component::geodata
