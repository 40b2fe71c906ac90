// Fuzz target of the share-link reader: a subscription text (plain or
// base64) converted to proxy maps, and the base64 and URL readers it uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Harlix/common/convert/base64.h"
#include "Harlix/common/convert/convert.h"
#include "Harlix/common/convert/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix::common::convert;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto proxies = ConvertsV2Ray(text)) {
    for (const auto& m : *proxies) {
      // Every proxy has a text name and type.
      const auto* name = m.Find("name");
      const auto* type = m.Find("type");
      if (name == nullptr || type == nullptr || !name->IsString() || !type->IsString()) std::abort();
    }
  }
  (void)TryDecodeBase64(text);
  (void)DecodeUrlSafe(text);
  if (auto link = ParseLink(text)) {
    (void)link->Hostname();
    (void)link->Port();
    (void)link->String();
    (void)link->Query().Encode();
  }
  return 0;
}
