// What answers the HTTP/3 requests of a Hysteria2 server that are not a
// successful authentication: files under a folder ("file:///srv/www"), or
// another web server ("https://example.org") through a reverse proxy.
#pragma once

#include <string>

#include "Harlix/transport/h3/h3.h"

namespace harlix::listener::sing_hysteria2 {

// The handler for `url`: "parse masquerade URL: ..." when it does not
// parse, "unknown masquerade URL scheme: <scheme>" for any scheme but file,
// http and https.
Result<transport::h3::Handler> NewMasquerade(const std::string& url);

// The file under `root` that `path` names, or nothing when the path leaves
// the folder (through "..", a symbolic link, or an encoded separator).
std::optional<std::string> ResolveUnder(const std::string& root, std::string_view path);

}  // namespace harlix::listener::sing_hysteria2
