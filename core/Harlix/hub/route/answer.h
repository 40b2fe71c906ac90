// The answer conventions every route shares: JSON bodies, the error shape,
// plain text and "no content".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "Harlix/hub/route/message.h"

namespace harlix::hub::route {

using Json = nlohmann::ordered_json;

// The texts of the shared error answers.
inline constexpr std::string_view kErrUnauthorized = "Unauthorized";
inline constexpr std::string_view kErrBadRequest = "Body invalid";
inline constexpr std::string_view kErrNotFound = "Resource not found";
inline constexpr std::string_view kErrTimeout = "Timeout";

// `value` as a JSON answer: "application/json", the JSON text with <, > and
// & escaped, one newline; status 500 with the error as plain text when the
// value cannot be encoded.
Response JSONAnswer(const Json& value, int status = 200);
// An error answer: {"message": text}.
Response ErrorAnswer(int status, std::string_view message);
Response TextAnswer(int status, std::string body);
Response NoContent();
// The JSON text of `value` as the answers write it (no newline).
std::string EncodeJSON(const Json& value);

// Parses a JSON body; nothing for a body that does not decode (or was cut).
std::optional<Json> DecodeBody(const Request& r);

}  // namespace harlix::hub::route
