// Fuzz target of the app's stored settings and profile records: any text is
// refused (no JSON, too deep, a wrong type) or read into a record that writes
// back to JSON which reads into an equal record, older layouts included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/models/config.h"
#include "app/models/json_read.h"
#include "app/models/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json json = parseJsonBounded(text);
  if (json.is_discarded()) return 0;

  try {
    const Config config = Config::compatibleFromJson(json);
    if (!(Config::fromJson(config.toJson()) == config)) std::abort();
  } catch (const FormatError&) {
  }
  try {
    const Profile profile = Profile::fromJson(json);
    if (!(Profile::fromJson(profile.toJson()) == profile)) std::abort();
  } catch (const FormatError&) {
  }
  return 0;
}
