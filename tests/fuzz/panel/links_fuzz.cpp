// Fuzz target of the share-link parser: every line of the input is a link;
// each entry read has the keys every entry has, writes as JSON (its texts
// are valid UTF-8) and has a name no other entry has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/panel/proxy_link_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using norvane::Json;
  using norvane::panel::ProxyLinkParser;
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> links;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    links.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  std::set<std::string> names;
  for (const Json& entry : ProxyLinkParser::parseAll(links)) {
    (void)entry.dump();  // throws on a text that is no UTF-8
    if (!entry["name"].is_string() || !entry["type"].is_string() || !entry["server"].is_string() ||
        !entry["port"].is_number_integer() || entry["udp"] != true) {
      std::abort();
    }
    if (!names.insert(entry["name"].get<std::string>()).second) std::abort();
  }
  return 0;
}
