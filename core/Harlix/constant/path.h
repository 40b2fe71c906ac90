// The engine's home folder and the rules for the file paths named in the
// configuration: how they are resolved against the home folder, which of
// them are safe to use, hash-derived file names and the geo database files.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/errors/error.h"

namespace harlix::constant {

// What a refused path error carries (Error::Detail<NotSafePath>()).
struct NotSafePath {
  std::string path;
  std::vector<std::string> safe_paths;  // the home folder, then the safe paths
};

// The path checks handed to code that opens configured files.
class Path {
 public:
  virtual ~Path() = default;
  // "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed paths: [<home> <safe>...]"
  virtual Error ErrNotSafePath(std::string_view path) const = 0;
  // Whether the resolved path really lies in the home folder or a safe path.
  virtual bool IsSafePath(std::string_view path) const = 0;
  // An absolute path unchanged; a relative one joined to the home folder.
  virtual std::string Resolve(std::string_view path) const = 0;
};

class HomePaths final : public Path {
 public:
  // Read from the environment: HOME, XDG_CONFIG_HOME, SKIP_SAFE_PATH_CHECK, SAFE_PATHS.
  static std::unique_ptr<HomePaths> FromEnvironment();
  HomePaths(std::string home_dir, bool allow_unsafe_path, std::vector<std::string> safe_paths);

  std::string HomeDir() const;
  // Stores `dir` on the first call only; later calls keep the first folder.
  void SetHomeDir(std::string dir);
  bool AllowUnsafePath() const { return allow_unsafe_path_; }
  const std::vector<std::string>& SafePaths() const { return safe_paths_; }

  // "config.yaml".
  std::string Config() const { return "config.yaml"; }
  // <home>/cache.db.
  std::string Cache() const;
  std::string Resolve(std::string_view path) const override;
  // A path counts as inside a folder when, with symbolic links resolved (for
  // a path that does not exist yet, those of its deepest existing ancestor),
  // it is that folder or lies below it.
  bool IsSafePath(std::string_view path) const override;
  Error ErrNotSafePath(std::string_view path) const override;
  // <home>/<name>.
  std::string GetAssetLocation(std::string_view name) const;
  // <home>/<folder>/<32 lower-case hex digits of the MD5 of key>.
  std::string GetPathByHash(std::string_view folder, std::string_view key) const;

  // Geo databases found in the home folder by name, ignoring letter case;
  // the empty text when the folder cannot be listed.
  std::string MMDB() const;
  std::string ASN() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

 private:
  common::atomic::SharedValue<std::string> home_dir_;
  std::atomic<bool> home_dir_set_{false};
  const bool allow_unsafe_path_;
  const std::vector<std::string> safe_paths_;
};

// The process-wide record, made from the environment on first use.
HomePaths& Paths();

// The geo file names the lookups last found (initially "GeoIP.dat",
// "GeoSite.dat", "ASN.mmdb"), read by the geo data loaders.
std::string GeoIPFileName();
std::string GeoSiteFileName();
std::string ASNFileName();

// Lexical clean-up of a slash-separated path: no ".", no empty or
// redundant ".." elements, no trailing slash ("" becomes ".").
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace harlix::constant
