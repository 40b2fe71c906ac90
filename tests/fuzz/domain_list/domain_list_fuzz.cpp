// Fuzz target of the domain lists that filters, sniffer lists, hosts, rule
// sets and GeoSite lists fill: each input line is an entry. The lines go
// into a trie with values (searched before and after Optimize) and into a
// pattern trie (walked by Foreach) and the compact set built from it; a
// plain name the tries took is found by both. Nothing may exhaust the
// stack, whatever the length of a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/component/trie/domain.h"
#include "Harlix/component/trie/domain_set.h"

namespace {

using namespace harlix;
namespace trie = component::trie;

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

// A name of lower-case letters, digits, "-" and dots, without wildcards:
// every trie that took it answers it exactly.
bool IsPlainName(std::string_view s) {
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines = Lines(std::string_view(reinterpret_cast<const char*>(data), size));

  trie::DomainTrie<int> values;
  trie::DomainTrie<trie::Empty> patterns;
  std::vector<std::string> taken;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool ok = !values.Insert(lines[i], static_cast<int>(i));
    if (ok != !patterns.Insert(lines[i], {})) std::abort();
    if (ok && IsPlainName(lines[i]) && !lines[i].starts_with('.')) taken.push_back(lines[i]);
  }
  for (bool optimized : {false, true}) {
    if (optimized) values.Optimize();
    for (const auto& name : taken) {
      const auto* n = values.Search(name);
      if (!n || !n->Inited()) std::abort();
    }
    for (const auto& line : lines) (void)values.Search(line);
  }
  size_t reported = 0;
  patterns.Foreach([&](const std::string&, const trie::Empty&) { return ++reported > 0; });
  if (reported > 2 * lines.size()) std::abort();
  if (auto set = trie::NewDomainSet(patterns)) {
    for (const auto& name : taken) {
      if (!set->Has(name)) std::abort();
    }
    for (const auto& line : lines) (void)set->Has(line);
  }

  return 0;
}
