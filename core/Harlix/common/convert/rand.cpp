/*
 * Builds a fixed table of Chrome user-agent strings and hands out random picks from it, along with
 * random host names made of a UUID-derived label and a suffix from a second table. The agent table
 * is built on the first call that needs it and kept for the rest of the run, so a returned span
 * stays valid. Both random pickers draw their index through one helper, and the header function
 * adds an agent only where none is set.
 */
#include "Harlix/common/convert/rand.h"

#include <algorithm>
#include <array>

#include "Harlix/common/convert/base64.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/common/utils/uuid.h"

namespace harlix::common::convert {
namespace {

// Platform parts of the user-agent strings: desktop builds of four systems
// and a mobile build.
constexpr std::array<const char*, 5> kPlatforms = {
    "Windows NT 6.1; WOW64",
    "Windows NT 10.0; Win64; x64",
    "Macintosh; Intel Mac OS X 10_13_6",
    "X11; Linux x86_64",
    "Linux; Android 8.0.0; SM-G960F Build/R16NW",
};
// Major versions 21 to 70, one build number each.
constexpr int kFirstMajor = 21;
constexpr int kMajors = 50;

std::vector<std::string> MakeUserAgents() {
  std::vector<std::string> out;
  out.reserve(kPlatforms.size() * kMajors);
  for (int m = 0; m < kMajors; ++m) {
    const int major = kFirstMajor + m;
    // Build and patch follow from the index alone, so each run gives the same list. Index 4 gives
    // major 25, build 1180 + 244 = 1424 and patch 57 + 148 % 140 = 65.
    const int build = 1180 + m * 61;
    const int patch = 57 + (m * 37) % 140;
    for (const char* platform : kPlatforms) {
      const bool mobile = std::string_view(platform).starts_with("Linux; Android");
      out.push_back(Sprintf("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.%d.%d %sSafari/537.36",
                            platform, major, build, patch, mobile ? "Mobile " : ""));
    }
  }
  return out;
}

constexpr std::array<const char*, 20> kHostSuffixes = {
    "-s3.amazonaws.com", ".cloudfront.net",     ".akamaized.net",
    ".akamaihd.net",     ".edgekey.net",        ".edgesuite.net",
    ".azureedge.net",    ".azurewebsites.net",  ".blob.core.windows.net",
    ".fastly.net",       ".appspot.com",        ".googleusercontent.com",
    ".herokuapp.com",    ".b-cdn.net",          ".cdn77.org",
    ".kxcdn.com",        ".llnwd.net",          ".footprint.net",
    ".alicdn.com",       ".cdn.cloudflare.net",
};

// Returns an index from 0 to n - 1. `n` must not be zero, since it is the divisor.
std::uint64_t Below(std::uint64_t n) { return utils::FastRand64() % n; }

}  // namespace

std::span<const std::string> UserAgents() {
  static const std::vector<std::string> kAgents = MakeUserAgents();
  return kAgents;
}

std::span<const char* const> HostSuffixes() { return kHostSuffixes; }

std::string RandUserAgent() {
  const auto agents = UserAgents();
  return agents[Below(agents.size())];
}

std::string RandHost() {
  std::string s;
  // Removing "-" and "_" shortens the text; a draw that leaves too few
  // characters for the label is drawn again.
  while (s.size() < 16) {
    // The 16 bytes of a UUID become 22 base64 characters, so a new draw is needed only when more
    // than six of them are removed.
    const auto id = utils::NewUUIDV4();
    const std::string_view raw(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    const std::string encoded = EncodeBase64With(raw, Base64Alphabet::kURL, false);
    s = utils::AsciiLower(encoded);
    std::erase_if(s, [](char c) { return c == '-' || c == '_'; });
  }
  // With the minimum of 16 characters the last eight start at index 8, just after the pair at 6
  // and 7, so no character is used twice.
  return s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8) +
         kHostSuffixes[Below(kHostSuffixes.size())];
}

void SetUserAgent(std::map<std::string, std::vector<std::string>>& header) {
  // The map's own lookup is case-sensitive and would miss "user-agent", hence the scan. A name
  // with an empty value list also counts as set.
  for (const auto& [name, values] : header) {
    if (utils::EqualFoldAscii(name, "User-Agent")) return;
  }
  header["User-Agent"] = {RandUserAgent()};
}

}  // namespace harlix::common::convert
