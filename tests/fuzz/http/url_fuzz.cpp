// Fuzz target of the URL splitter and the HTTP response-head parser: an
// accepted URL never yields a request target with blanks or control bytes
// nor a host with a blank, and an accepted response head writes back to a
// head that parses to the same status and fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Harlix/component/http/url.h"
#include "Harlix/listener/http/head.h"

namespace {

bool HasBlankOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = component::http::ParseURL(text)) {
    if (HasBlankOrControl(url->RequestURI()) || HasBlankOrControl(url->host)) std::abort();
    const std::string port = url->Port();
    if (!port.empty() && (port.size() > 5 || std::stoul(port) > 65535)) std::abort();
  }

  if (auto head = listener::http::ParseResponseHead(text)) {
    auto again = listener::http::ParseResponseHead(listener::http::WriteResponseHead(*head));
    if (!again || again->status != head->status || again->header.Fields() != head->header.Fields()) std::abort();
  }
  return 0;
}
