// Test helpers of the geo packages: one temporary home folder per test
// process (the home folder can be set once), the generated list files, and
// MaxMind's and our own test databases.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Harlix/constant/path.h"

namespace harlix::component::geodata::geodatatest {

// The process's home folder, made and set on first use and removed when the
// process that made it ends. A death test's child process (started afresh)
// finds the folder in the environment and shares it.
inline const std::string& TestHome() {
  struct Home {
    std::string dir;
    bool owner = false;
    Home() {
      if (const char* shared = std::getenv("NORVANE_GEO_TEST_HOME"); shared != nullptr && *shared != '\0') {
        dir = shared;
      } else {
        std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-geo-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        owner = true;
        setenv("NORVANE_GEO_TEST_HOME", dir.c_str(), 1);
      }
      constant::Paths().SetHomeDir(dir);
    }
    ~Home() {
      std::error_code ec;
      if (owner) std::filesystem::remove_all(dir, ec);
    }
  };
  static const Home home;
  return home.dir;
}

inline std::string HomeFile(const std::string& name) { return TestHome() + "/" + name; }

// Runs a command; true when it exits with status 0.
inline bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Writes the list files of make_lists.py into `dir`: generated once per
// process, then copied.
inline bool WriteLists(const std::string& dir) {
  static const std::string generated = [] {
    const std::string out = TestHome() + "/.generated-lists";
    std::filesystem::create_directories(out);
    return Run("python3 '" GEODATA_LIST_SCRIPT "' '" + out + "'") ? out : std::string();
  }();
  if (generated.empty()) return false;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(generated)) {
    std::filesystem::copy_file(f.path(), std::filesystem::path(dir) / f.path().filename(),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  return true;
}

// MaxMind's test databases and their source records.
inline std::string MaxMindFile(const std::string& name) { return std::string(GEODATA_MMDB_DIR) + "/" + name; }

// Writes sing.mmdb, codelist.mmdb and ipinfo.mmdb into `dir`; false when
// Debian's libmaxmind-db-writer-perl is missing.
inline bool WriteOwnDatabases(const std::string& dir) {
  return Run("perl '" GEODATA_MMDB_DIR "/make_test_dbs.pl' '" + dir + "' 2>/dev/null");
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace harlix::component::geodata::geodatatest
