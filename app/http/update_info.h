// Reading the remote update description: the download address and the
// force flag as the app accepts them.
#pragma once

#include <string>

#include "app/models/json_read.h"

namespace norvane {

// The trimmed text form of `value` when it is an http(s) URL with a host, else "".
std::string normalizeUpdateDownloadUrl(const Json& value);
// 1 for the integer 1, a number whose integer part is 1, or a text that reads
// as the integer 1 after trimming; else 0.
int normalizeForceUpdateValue(const Json& value);
// The record's "force_update" is 1 and its "download_url" is usable.
bool shouldForceUpdate(const Json& update);

}  // namespace norvane
