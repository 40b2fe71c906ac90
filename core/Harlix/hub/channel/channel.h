// The command channel through which the app drives the core: one JSON
// request per line in, one JSON reply per line out (matched by `id`), plus
// pushed messages ("delay", "request", "loaded", "loadFailed", "log") on the core's own
// initiative. Every request runs in its own task, so replies go out in the
// order the handlers finish.
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::hub::channel {

// Connects to the app: a decimal argument is a TCP port on 127.0.0.1, any
// other text the path of a unix-domain stream socket. The unix form refuses
// a peer that runs as another user (checked through SO_PEERCRED).
Result<int> Connect(std::string_view argument);

// Installs the engine hooks that push "delay", "request", "loaded" and
// "loadFailed" (a provider name and its load error)
// messages. Call once at start.
void InstallHooks();

// Serves the channel on `fd` until reading fails or a line is not a valid
// request; then closes `fd` and returns. Requests still running are not
// waited for.
void Serve(int fd);

// Whether `path` lies strictly inside `home` once both are resolved to real
// paths (the last element of `path` itself is not followed, so a symbolic
// link is judged by where it sits, not where it points).
bool InsideFolder(const std::string& home, const std::string& path);

}  // namespace harlix::hub::channel
