// Fuzz target of the command channel's request reader: a line is refused or
// read into a request, whose data the parameter readers of changeProxy and
// asyncTestDelay either decode or refuse with a reason, without throwing
// (a throw would leave the request unanswered). A decoded time limit lies
// in its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Harlix/hub/request/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix::hub::request;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string id, method, error;
  Json request_data;
  if (!DecodeAction(line, id, method, request_data)) return 0;
  if (!DecodeChangeProxy(request_data, error) && error.empty()) std::abort();
  error.clear();
  if (auto p = DecodeTestDelay(request_data, error)) {
    if (p->timeout < 0 || p->timeout > kMaxDelayTestTimeoutMs) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
