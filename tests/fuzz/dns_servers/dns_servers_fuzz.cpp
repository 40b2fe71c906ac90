// Fuzz target of the nameserver texts and matcher-list entries: each input
// line is one entry. Entries naming geo data or rule sets are left out, as
// they reach other parsers with fuzz targets of their own.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/config/dns.h"
#include "Harlix/config/listeners.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && lines.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  using namespace harlix::config;
  (void)parseNameServer(lines, true, false);
  for (const auto& l : lines) {
    (void)hostWithDefaultPort(l, "53");
    (void)UnmarshalTunnel(harlix::structure::Value(l));
  }
  std::vector<std::string> plain;
  for (const auto& l : lines) {
    std::string lower = l;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("geo") == std::string::npos && lower.find("rule-set") == std::string::npos) plain.push_back(l);
  }
  (void)parseDomain(plain, std::nullopt, "fuzz", {});
  (void)parseIPCIDR(plain, nullptr, "fuzz", {});
  return 0;
}
