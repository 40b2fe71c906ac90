// Fuzz target of the geo list files: the scanner must return a slice of its
// input or one of its errors, and whatever decodes as a list or an entry
// builds matchers (or fails to) without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "Harlix/component/geodata/memconservative/decode.h"
#include "Harlix/component/geodata/router/matchers.h"
#include "Harlix/component/geodata/standard/standard.h"

namespace {

using namespace harlix::component::geodata;

void Exercise(std::span<const router::Domain> domains) {
  for (auto build : {router::NewSuccinctMatcherGroup, router::NewMphMatcherGroup}) {
    if (auto m = build(domains); m) {
      (*m)->ApplyDomain("www.example.cn");
      (*m)->ApplyDomain("");
    }
  }
}

void Exercise(std::span<const router::CIDR> cidrs) {
  if (auto m = router::NewGeoIPMatcher(cidrs); m) {
    (*m)->Match(*harlix::netip::Addr::Parse("1.2.3.4"));
    (*m)->Match(*harlix::netip::Addr::Parse("2001:db8::1"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  memconservative::MemoryStream stream(input);
  if (auto entry = memconservative::EmitBytes(stream, "cn"); entry) {
    if (input.find(*entry) == std::string_view::npos) std::abort();
    router::GeoSite site;
    if (router::Parse(site, *entry)) Exercise(std::vector<router::Domain>(site.domain().begin(), site.domain().end()));
    router::GeoIP ip;
    if (router::Parse(ip, *entry)) Exercise(std::vector<router::CIDR>(ip.cidr().begin(), ip.cidr().end()));
  }
  const std::span bytes(data, size);
  if (auto domains = standard::LoadSite(bytes, "cn"); domains) Exercise(*domains);
  if (auto cidrs = standard::LoadIP(bytes, "cn"); cidrs) Exercise(*cidrs);
  return 0;
}
