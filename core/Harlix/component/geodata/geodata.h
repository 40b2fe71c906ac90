// The front of the geo files: making sure each file exists and is sound
// before the first rule uses it, and turning a list selector written in a rule
// ("cn", "!cn", "category-ads@ads") into a shared, cached matcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/geodata/router/matchers.h"

namespace harlix::component::geodata {

// Writes the body fetched from `url` to `path` through the engine's geo
// download service (constant::EngineServices); without one it fails with
// "geodata download not available".
Error DownloadToPath(const std::string& url, const std::string& path);

// While one is alive on the calling thread, the initialisations below neither
// download nor remove a file: a missing or broken file is reported as
// ErrFilesHeld() instead. A configuration check uses it so that checking a
// document has no effect on the disk or the network.
class HoldFiles {
 public:
  HoldFiles();
  ~HoldFiles();
  HoldFiles(const HoldFiles&) = delete;
  HoldFiles& operator=(const HoldFiles&) = delete;
};
bool FilesHeld();
const Error& ErrFilesHeld();

// The in-use flags, set on the first initialisation of their kind.
bool GeoSiteEnable();
bool GeoIpEnable();
bool ASNEnable();

// The per-kind locks and verification state of the initialisations. The
// process has one (Files()); tests make their own for a fresh state.
class GeoFiles {
 public:
  // Each makes sure its file exists (downloading a missing one) and is sound
  // (removing and downloading once more a broken one). May block for the
  // length of a download.
  Error InitGeoSite();
  Error InitGeoIP();
  Error InitASN();

 private:
  std::mutex site_mu_, ip_mu_, asn_mu_;
  bool geo_site_verified_ = false;
  int geo_ip_verified_as_ = 0;  // 0 nothing, 1 the GeoIP list file, 2 the GeoIP database
  bool asn_verified_ = false;
};

GeoFiles& Files();
inline Error InitGeoSite() { return Files().InitGeoSite(); }
inline Error InitGeoIP() { return Files().InitGeoIP(); }
inline Error InitASN() { return Files().InitASN(); }

// Checks a list file by its name: the current GeoSite list file must give a
// matcher for "CN", the current GeoIP list file likewise; any other name
// gives "not support name". The names are compared byte for byte.
Error Verify(std::string_view name);

// The attribute names of a GeoSite selector ("cn@ads@!cn" -> "ads", "!cn").
class AttributeList {
 public:
  explicit AttributeList(std::vector<std::string> names) : names_(std::move(names)) {}
  // The names joined by ",".
  std::string String() const;
  bool IsEmpty() const { return names_.empty(); }
  // True when every name is the key of one of the record's attributes,
  // ignoring letter case.
  bool Match(const router::Domain& domain) const;

 private:
  std::vector<std::string> names_;
};

// The matcher of a GeoSite selector: an optional "!", a list name, and attribute
// names each after an "@". Built once per list name and attributes, shared
// by "cn" and "!cn".
Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view selector);
// The matcher of a GeoIP selector: an optional "!" and a code.
Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view selector);

// Forget every cached list and matcher.
void ClearGeoSiteCache();
void ClearGeoIPCache();
// After a list file was replaced: builds every selector loaded so far from
// the new file into fresh caches and publishes them whole, so that matches
// find their matchers built. Blocking; call it off the workers.
void RebuildGeoSiteCache();
void RebuildGeoIPCache();
// Counters that each clear moves on: a holder of a matcher taken at
// generation g may keep using it while the generation is still g.
std::uint64_t GeoSiteCacheGeneration();
std::uint64_t GeoIPCacheGeneration();

}  // namespace harlix::component::geodata
