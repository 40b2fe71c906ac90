// Shared pieces of the command channel's files: the reply record, the line
// writer, the channel lock and the action tables. Included only by the
// channel's own sources.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/hub/request/request.h"
#include "Harlix/tunnel/statistic/tracker_info.h"

namespace harlix::hub::channel {

using Json = request::Json;

// What a handler answers: `data` with `code` (0, or -1 for getConfig's
// failure). With `crash_after` the process ends abnormally once the reply
// is written.
struct Reply {
  Json data;
  int code = 0;
  bool crash_after = false;
};

using Handler = Task<Reply> (*)(Json data);

using request::DecodeAction;
using request::DocumentOf;

// One row of an action table: the method name the app sends and its handler.
struct ActionRow {
  std::string_view method;
  Handler handler;
};

// The handler of a method name; null for a name that is not an action.
Handler FindAction(std::string_view method);
// Every action the core answers: the rows of all the files' tables, each
// method once. The channel's contract file is checked against it.
const std::vector<ActionRow>& AllActions();
// Ends the log subscription and waits (briefly) for the task that pumps it.
void EndLogPump();
// The configuration and listener, provider and geo data actions.
std::span<const ActionRow> SetupActions();
std::span<const ActionRow> ProviderActions();
std::span<const ActionRow> GeoActions();

// Writes one record as a line; lines from concurrent callers never mix.
// Dropped without a trace when there is no connection.
void Send(const std::string& id, const std::string& method, Json data, int code);
// A pushed message: empty id, method "message", data {"type", "data"}.
void Push(std::string_view type, Json payload);
// One record as its line: {"id", "method", "data", "code"} and a newline; a
// record that cannot be encoded becomes an error record with code -1.
std::string EncodeLine(const std::string& id, const std::string& method, Json data, int code);
// The data of a pushed message: {"type", "data"}.
Json Message(std::string_view type, Json payload);
// The "request" message of a new connection as its line: the same bytes as
// EncodeLine makes of it, written without a JSON tree.
std::string RequestLine(const tunnel::statistic::TrackerInfo& info);
// Waits until every line queued so far has been written (or dropped).
void FlushWrites();

// The one lock that configuration, listener, selection, connection and
// provider work holds for its whole run: the engine's configuration lock,
// which the control interface's configuration routes take too.
AsyncMutex& ChannelLock();

// The text in `data`, or nothing when it is not a JSON string.
std::optional<std::string> TextOf(const Json& data);
// The reply for data of the wrong kind.
Reply WrongKind(std::string_view want);

// Returns the memory the process no longer uses to the system.
void ReleaseMemory();

// The engine's default delay-test URL when a request names none.
inline constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";

}  // namespace harlix::hub::channel
