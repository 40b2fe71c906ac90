// Reading the command channel's requests: one line into its id, method and
// data, and the parameters of the actions whose data is a JSON text. Apart
// from the actions, so that these readers of a local client's input are
// tested and fuzzed on their own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace harlix::hub::request {

using Json = nlohmann::ordered_json;

// Whether `line` is one request (a JSON object whose `id` and `method` are
// texts when present); fills `id`, `method` and `data` when it is.
bool DecodeAction(std::string_view line, std::string& id, std::string& method, Json& data);

// A JSON document decoded from the text in `data`; the decoding error's text
// otherwise.
std::optional<Json> DocumentOf(const Json& data, std::string& error);

struct ChangeProxyParams {
  std::string group_name;  // "group-name"
  std::string proxy_name;  // "proxy-name"
};
// The parameters of changeProxy (a missing key reads as the empty text);
// otherwise the decoding error's text.
std::optional<ChangeProxyParams> DecodeChangeProxy(const Json& data, std::string& error);

// The longest time limit a delay test takes: a day, far beyond any test and
// far below what a deadline can hold.
inline constexpr std::int64_t kMaxDelayTestTimeoutMs = 24 * 3600 * 1000;

struct TestDelayParams {
  std::string proxy_name;    // "proxy-name"
  std::string test_url;      // "test-url"
  std::int64_t timeout = 0;  // "timeout", milliseconds
};
// The parameters of asyncTestDelay; otherwise why they do not decode. Only a
// whole number of milliseconds from 0 to kMaxDelayTestTimeoutMs is a time
// limit: a fraction or a larger count would overflow as a deadline.
std::optional<TestDelayParams> DecodeTestDelay(const Json& data, std::string& error);

}  // namespace harlix::hub::request
