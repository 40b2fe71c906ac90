// The request and answer records the control interface's routes work on,
// independent of the wire (HTTP/1.1, HTTP/2, TCP, TLS or a unix socket):
// the server fills a Request, a route fills a Response, the server writes it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/constant/provider/interface.h"

namespace harlix::hub::route {

// The longest body a route reads; a longer one is marked `body_truncated`.
inline constexpr size_t kMaxBodySize = 8 << 20;

struct Request {
  std::string method;
  std::string path;                                          // the request path as sent (percent-escapes kept)
  std::string query;                                         // the text after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  bool body_truncated = false;
  bool unix_socket = false;   // arrived on the unix-socket server
  std::string local_address;  // "ip:port" of the listening socket (TCP, TLS)

  // Values the lookup steps put in for the handlers.
  std::map<std::string, std::string> params;  // path parameters, raw
  std::string proxy_name;
  constant::ProxyPtr proxy;
  std::string provider_name;
  constant::provider::ProxyProviderPtr provider;
  constant::provider::RuleProviderPtr rule_provider;

  // The first value of a header (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The query parameter or "".
  std::string QueryOr(std::string_view name) const { return Query(name).value_or(""); }
  // Whether the client asks to switch to a WebSocket.
  bool IsWebSocket() const { return Header("Upgrade") == "websocket"; }
};

// A source of stream messages: each Next gives one message, or nothing to
// end the stream; it gives nothing as well once `gone` is done (the client
// left). Dropping the source ends it.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  virtual Task<std::optional<std::string>> Next(const Context& gone) = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A never-ending answer: each message is one WebSocket text frame when
  // `websocket` is set (the server completes the upgrade first), else one
  // flushed piece of a 200 answer.
  std::shared_ptr<MessageSource> stream;
  bool websocket = false;
  // Runs in a task of its own once the answer has been written.
  std::function<void()> after;

  void SetHeader(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
};

using HandlerFunc = std::function<Task<Response>(Request&)>;

// Decodes percent-escapes ("+" is kept); nothing when an escape is bad.
std::optional<std::string> PathUnescape(std::string_view s);
// Query decoding: "+" is a blank.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace harlix::hub::route
