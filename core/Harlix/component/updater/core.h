// The core self-updater: replaces the running core executable with the
// newest published build of its release channel. It fetches the channel's
// version text, downloads the matching package (gzip or zip), checks it,
// unpacks the executable into a work folder beside the running one, keeps a
// backup of the running executable and renames the new one over it (never
// writing into the running file). It restarts nothing: the control interface
// does that after a successful update.
//
// Blocking: call it from the blocking pool, never from a worker.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::component::updater {

// The largest package is one byte below this.
inline constexpr std::int64_t kMaxPackageBytes = 33554432;

// The base location (a folder of release downloads, ending in "/") of the
// channel "alpha" or "release". The environment variables
// HARLIX_UPDATE_ALPHA_URL and HARLIX_UPDATE_RELEASE_URL replace the
// built-in ones (a mirror, or a test server).
std::string ChannelBaseURL(std::string_view channel);

// "alpha" or "release" from the requested text (letter case ignored); any
// other text follows the running version's "alpha" prefix.
std::string ChooseChannel(std::string_view requested, std::string_view running_version);

// Whether a version text read from a channel may go into a file name and a
// URL: 1 to 64 letters, digits, '.', '_', '+' and '-', beginning with a
// letter or digit.
bool ValidVersionText(std::string_view version);

// "Harlix-<os>-<arch>-<x86-64 level>" for this build.
std::string ExecutableName();

// Runs a program with its arguments; an error when it could not start or
// ended with a failure.
using CommandRunner = std::function<Error(const std::string& program, const std::vector<std::string>& args)>;
// Runs programs for real (spawned, waited for).
CommandRunner SystemCommandRunner();

// Renews the ad-hoc code signature of a copied executable.
using Signer = std::function<void(const std::string& path)>;
// On macOS ("darwin"): "/usr/bin/codesign --sign - <path>" through `runner`,
// a failure only logged ("codesign failed: %v"). Elsewhere executables carry
// no signature and nothing runs.
Signer AdHocSigner(bool darwin, CommandRunner runner);
// The signer of this platform.
Signer PlatformSigner();

class CoreUpdater {
 public:
  explicit CoreUpdater(Signer sign = PlatformSigner()) : sign_(std::move(sign)) {}

  // Replaces the executable at `current_exe_path`; `force` installs the
  // latest build even when it is the running version.
  Error Update(const std::string& current_exe_path, std::string_view channel, bool force);

 private:
  Signer sign_;
  std::mutex mu_;
};

CoreUpdater& DefaultCoreUpdater();

// The package steps, for tests: unpack a ".gz" or ".zip" package into
// `folder` with permissions `mode`; the unpacked file's path.
// The most an executable package may unpack to: a small package can
// inflate to any size, and the unpacked file is written to disk whole.
inline constexpr std::uint64_t kMaxUnpackedExecutable = std::uint64_t{256} << 20;
Result<std::string> GzFileUnpack(const std::string& package, const std::string& folder, mode_t mode,
                                 std::uint64_t max_bytes = kMaxUnpackedExecutable);
Result<std::string> ZipFileUnpack(const std::string& package, const std::string& folder, mode_t mode,
                                  std::uint64_t max_bytes = kMaxUnpackedExecutable);

}  // namespace harlix::component::updater
