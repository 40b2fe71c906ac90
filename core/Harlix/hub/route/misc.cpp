// The two small routes: hello and version.
#include "Harlix/hub/route/answer.h"
#include "Harlix/hub/route/handlers.h"

namespace harlix::hub::route {

// The engine's fixed version text.
inline constexpr std::string_view kVersion = "1.10.0";

Task<Response> hello(Request&) {
  Json out = Json::object();
  out["hello"] = "Harlix";
  co_return JSONAnswer(out);
}

Task<Response> version(Request&) {
  Json out = Json::object();
  out["harlix"] = true;
  out["version"] = std::string(kVersion);
  co_return JSONAnswer(out);
}

}  // namespace harlix::hub::route
