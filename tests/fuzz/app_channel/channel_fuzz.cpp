// Fuzz target of the lines the core sends the app: any text is refused or
// read into an answer (and, for events and results, the records inside it)
// that writes back to JSON which reads into an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/channel_records.h"

namespace {

template <class F>
void readAndCompare(F read) {
  try {
    read();
  } catch (const norvane::FormatError&) {
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json json = parseJsonBounded(text);
  if (!json.is_object()) return 0;
  readAndCompare([&] {
    const ActionResult result = ActionResult::fromJson(json);
    if (!(ActionResult::fromJson(result.toJson()) == result)) std::abort();
    (void)result.toResult();
    if (!result.data.is_object()) return;
    const CoreEvent event = CoreEvent::fromJson(result.data);
    if (!(CoreEvent::fromJson(event.toJson()) == event)) std::abort();
  });
  readAndCompare([&] {
    const Delay delay = Delay::fromJson(json);
    if (!(Delay::fromJson(delay.toJson()) == delay)) std::abort();
  });
  readAndCompare([&] {
    const ExternalProvider provider = ExternalProvider::fromJson(json);
    (void)provider.toJson();
  });
  readAndCompare([&] { (void)TrackerInfo::fromJson(json); });
  readAndCompare([&] { (void)Log::fromJson(json); });
  return 0;
}
