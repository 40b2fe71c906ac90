// The command channel through which the app drives the core: one JSON
// request per line in, one JSON reply per line out (matched by `id`), plus
// pushed messages ("delay", "request", "loaded", "loadFailed", "log") on the core's own
// initiative. Every request runs in its own task, so replies go out in the
// order the handlers finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/tunnel/statistic/tracker_info.h"

namespace harlix::hub::channel {

// Connects to the app: a decimal argument is a TCP port on 127.0.0.1, any
// other text the path of a unix-domain stream socket. The unix form refuses
// a peer that runs as another user (checked through SO_PEERCRED).
Result<int> Connect(std::string_view argument);

// The messages pushed on the core's own initiative: the end of a delay test
// ("delay": URL, proxy name, delay or -1), a new connection ("request": its
// record), a provider's initial load ("loaded" with its name, or
// "loadFailed" with its name and error: its groups miss members the user
// expects). The engine object makes them the observers of these events.
void PushDelay(const std::string& url, const std::string& name, std::uint16_t delay);
void PushRequest(const tunnel::statistic::TrackerInfo& info);
void PushProviderLoaded(const std::string& name, const Error& err);

// Serves the channel on `fd` until reading fails or a line is not a valid
// request; then waits up to kRequestDrain for the requests still running,
// closes `fd` and returns.
inline constexpr std::chrono::seconds kRequestDrain{3};
void Serve(int fd);

// Whether `path` lies strictly inside `home` once both are resolved to real
// paths (the last element of `path` itself is not followed, so a symbolic
// link is judged by where it sits, not where it points).
bool InsideFolder(const std::string& home, const std::string& path);

}  // namespace harlix::hub::channel
