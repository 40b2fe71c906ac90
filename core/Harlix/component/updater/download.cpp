/*
 * Turns the engine's asynchronous HTTP request into a blocking call with one deadline, carrying
 * the current settings in its context.
 */
#include "Harlix/component/updater/download.h"

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::component::updater {

Result<http::Response> Get(const std::string& url, Duration limit, std::vector<http::RequestOptionFunc> options) {
  if (Runtime::CurrentWorker() >= 0) return Fail(Error::New("updater download not available on a worker thread"));
  auto [ctx, cancel] = Context::WithTimeout(settings::WithCurrent(Context::Background()), limit);
  auto response = BlockOn(http::HttpRequest(ctx, url, "GET", {}, {}, std::move(options)));
  cancel();
  return response;
}

Result<std::string> DownloadForBytes(const std::string& url) {
  auto response = Get(url, std::chrono::seconds(90));
  // Only a failed request is an error; a 404 page comes back as ordinary bytes, so callers must
  // check what they got.
  if (!response) return Fail(response.error());
  return std::move(response->body);
}

}  // namespace harlix::component::updater
