/*
 * Turns configured file names into paths under a home folder and decides which of them may be
 * used. The environment supplies the starting home folder, the extra safe folders and a switch
 * that turns the check off. A path is first made absolute against the home folder, then has its
 * symbolic links resolved, and only then is compared with the allowed folders, which go through
 * the same resolution. Lookups of geo files scan the home folder, and some of them record the
 * spelling found in process-wide names that every instance shares.
 */
#include "Harlix/constant/path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/env.h"
#include "Harlix/common/utils/hash.h"
#include "Harlix/constant/enum_text.h"

namespace harlix::constant {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A null value, meaning the variable is unset, gives an empty list. Blank items are dropped after
// trimming, so " /data : : /srv " gives "/data" and "/srv".
std::vector<std::string> SplitSafePaths(const char* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  std::string_view rest(v);
  for (;;) {
    size_t colon = rest.find(':');
    auto item = TrimSpace(rest.substr(0, colon));
    if (!item.empty()) out.emplace_back(item);
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last item forever.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::string DefaultHomeDir() {
  std::string user_home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    user_home = h;
  } else {
    std::error_code ec;
    user_home = std::filesystem::current_path(ec).string();
  }
  std::string dir = JoinPath({user_home, ".config", "Harlix"});
  std::error_code ec;
  // An existing .config/Harlix under the user's home wins; XDG_CONFIG_HOME is consulted only when
  // that folder is absent.
  if (!std::filesystem::exists(dir, ec)) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) dir = JoinPath({xdg, "Harlix"});
  }
  return dir;
}

// The path with symbolic links resolved: the real path of its deepest
// existing ancestor followed by the rest, cleaned.
std::string RealPath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    std::error_code ec;
    abs = std::filesystem::current_path(ec).string() + "/" + abs;
  }
  std::string head = abs;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    // realpath fails when a component is missing, so each failure moves the last component from
    // head to tail. With only /h/sub existing, /h/sub/new/deeper.yaml fails twice, then /h/sub
    // resolves and "new/deeper.yaml" is appended.
    if (realpath(head.c_str(), buf) != nullptr) return CleanPath(std::string(buf) + "/" + tail);
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || head == "/") return CleanPath(abs);
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Both paths absolute and cleaned: `target` is `base` or lies below it.
bool IsWithin(const std::string& base, const std::string& target) {
  // The root already ends in a slash, so the separator test below would look one character too far
  // and reject "/x".
  if (base == "/") return true;
  // The character after the prefix must be a slash, otherwise base "/h" would also accept
  // "/h2/file".
  return target == base ||
         (target.size() > base.size() && target.compare(0, base.size(), base) == 0 && target[base.size()] == '/');
}

// The global geo file names, swapped whole.
using Name = common::atomic::SharedValue<std::string>;
struct GeoNames {
  Name geoip{std::make_shared<const std::string>("GeoIP.dat")};
  Name geosite{std::make_shared<const std::string>("GeoSite.dat")};
  Name asn{std::make_shared<const std::string>("ASN.mmdb")};
};

GeoNames& Geo() {
  static GeoNames names;
  return names;
}

// The first non-folder entry of `dir` (in byte order of the names) whose name
// equals one of `candidates` ignoring letter case; "" when none, and none at
// all when the folder cannot be listed.
std::optional<std::string> FindByName(const std::string& dir, std::initializer_list<std::string_view> candidates) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the choice repeatable when several
  // entries match.
  std::sort(names.begin(), names.end());
  // Files form the outer loop, so the order of the candidates carries no priority. With
  // "country.mmdb" and "GEOIP.DB" both present, the second wins because upper-case letters sort
  // first.
  for (const auto& name : names) {
    const std::string lowered = ToLower(name);
    for (auto c : candidates) {
      if (lowered == ToLower(c)) return name;
    }
  }
  return std::string();
}

// A lookup: the found name (recorded in `record` when given), else `fallback`.
std::string LookUp(const std::string& home, std::initializer_list<std::string_view> candidates,
                   std::string_view fallback, Name* record) {
  auto found = FindByName(home, candidates);
  // An unlistable folder gives empty text, while a listed folder without a match gives the
  // fallback path.
  if (!found) return {};
  if (found->empty()) return JoinPath({home, fallback});
  // Only a real match is recorded, as a bare file name in its on-disk spelling; a fallback leaves
  // the earlier name in place.
  if (record) record->StoreBox(std::make_shared<const std::string>(*found));
  return JoinPath({home, *found});
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the previous real element. With nothing to cancel, it is dropped under a root
      // ("/../x" gives "/x") but kept in a relative path ("../../x" stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Without this test, joining only empty elements would give "." from CleanPath instead of empty
  // text.
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::unique_ptr<HomePaths> HomePaths::FromEnvironment() {
  return std::make_unique<HomePaths>(DefaultHomeDir(), common::utils::EnvBool("SKIP_SAFE_PATH_CHECK"),
                                     SplitSafePaths(std::getenv("SAFE_PATHS")));
}

HomePaths::HomePaths(std::string home_dir, bool allow_unsafe_path, std::vector<std::string> safe_paths)
    : home_dir_(std::make_shared<const std::string>(std::move(home_dir))),
      allow_unsafe_path_(allow_unsafe_path),
      safe_paths_(std::move(safe_paths)) {}

std::string HomePaths::HomeDir() const { return *home_dir_.LoadBox(); }

void HomePaths::SetHomeDir(std::string dir) {
  // exchange returns the previous flag, so of several concurrent callers just one goes on to
  // store. The folder given to the constructor does not count as the first call.
  if (home_dir_set_.exchange(true)) return;
  home_dir_.StoreBox(std::make_shared<const std::string>(std::move(dir)));
}

std::string HomePaths::Cache() const { return JoinPath({HomeDir(), "cache.db"}); }

std::string HomePaths::Resolve(std::string_view path) const {
  // Absolute paths are not even cleaned. Relative ones are, so "../x" may end up outside the home
  // folder; IsSafePath is what judges that.
  if (!path.empty() && path[0] == '/') return std::string(path);
  return JoinPath({HomeDir(), path});
}

bool HomePaths::IsSafePath(std::string_view path) const {
  if (allow_unsafe_path_) return true;
  // Links are resolved anew on each call, for the path and the folders alike, so a home folder
  // that is itself reached through a link still matches.
  const std::string real = RealPath(Resolve(path));
  if (IsWithin(RealPath(HomeDir()), real)) return true;
  return std::any_of(safe_paths_.begin(), safe_paths_.end(),
                     [&](const std::string& base) { return IsWithin(RealPath(base), real); });
}

Error HomePaths::ErrNotSafePath(std::string_view path) const {
  auto detail = std::make_shared<NotSafePath>();
  detail->path = std::string(path);
  detail->safe_paths.push_back(HomeDir());
  detail->safe_paths.insert(detail->safe_paths.end(), safe_paths_.begin(), safe_paths_.end());
  // The text reads from detail, so it has to be built before detail is moved into the error.
  std::string text = Sprintf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s",
                             detail->path, detail->safe_paths);
  return Error::WithDetail<NotSafePath>(std::move(text), std::move(detail), ErrorKind::kPermission);
}

std::string HomePaths::GetAssetLocation(std::string_view name) const { return JoinPath({HomeDir(), name}); }

std::string HomePaths::GetPathByHash(std::string_view folder, std::string_view key) const {
  return JoinPath({HomeDir(), folder, common::utils::MakeHash(key).String()});
}

std::string HomePaths::MMDB() const {
  // The null record keeps this lookup from changing the name that GeoIPFileName reports.
  return LookUp(HomeDir(), {"Country.mmdb", "geoip.db", "geoip.harlixdb"}, "geoip.harlixdb", nullptr);
}

// The fallback is the last recorded name, so a spelling found earlier is still used after the file
// disappears.
std::string HomePaths::ASN() const { return LookUp(HomeDir(), {"ASN.mmdb"}, ASNFileName(), &Geo().asn); }

std::string HomePaths::GeoIP() const { return LookUp(HomeDir(), {"GeoIP.dat"}, "GeoIP.dat", &Geo().geoip); }

std::string HomePaths::GeoSite() const { return LookUp(HomeDir(), {"GeoSite.dat"}, "GeoSite.dat", &Geo().geosite); }

HomePaths& Paths() {
  // Built once; later changes to the environment variables have no effect on this instance.
  static const std::unique_ptr<HomePaths> paths = HomePaths::FromEnvironment();
  return *paths;
}

std::string GeoIPFileName() { return *Geo().geoip.LoadBox(); }
std::string GeoSiteFileName() { return *Geo().geosite.LoadBox(); }
std::string ASNFileName() { return *Geo().asn.LoadBox(); }

}  // namespace harlix::constant
