// The updaters' downloads: one GET through the engine's own HTTP requests,
// run from a blocking thread (never a worker), with the whole body in
// memory.
#pragma once

#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/component/http/request.h"

namespace harlix::component::updater {

// A GET of `url` bounded by `limit` as a whole; the response whatever its
// status.
Result<http::Response> Get(const std::string& url, Duration limit, std::vector<http::RequestOptionFunc> options = {});

// downloadForBytes: the body of a GET of `url` within 90 s, whatever the
// status. Bodies are bounded by the request helper's limit (64 MiB).
Result<std::string> DownloadForBytes(const std::string& url);

}  // namespace harlix::component::updater
