// Fuzz target of the configuration reader: any document either fails with an
// error or gives a raw record whose JSON report can be written and whose
// parse ends, with the general settings in force before it back in place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Harlix/config/config.h"
#include "Harlix/config/running_general.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix::config;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto raw = UnmarshalRawConfig(doc);
  if (!raw) return 0;
  if (RawConfigJSON(*raw).empty()) std::abort();
  const std::string before = GeneralJSON(GetGeneral());
  auto cfg = ParseRawConfig(*raw);
  if (cfg && cfg->Proxies.empty()) std::abort();  // the built-ins are always there
  if (GeneralJSON(GetGeneral()) != before) std::abort();
  return 0;
}
