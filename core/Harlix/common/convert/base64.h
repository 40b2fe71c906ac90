// The base64 readers of subscription texts and share links. Every reader
// skips carriage returns and line feeds anywhere in its input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::common::convert {

enum class Base64Alphabet { kStd, kURL };

// One alphabet, with padding ("=" to a multiple of four) or without (no "="
// at all); nullopt for any other input.
std::optional<std::string> DecodeBase64With(std::string_view text, Base64Alphabet alphabet, bool padded);

// Encodes `bytes`, with "=" padding or without.
std::string EncodeBase64With(std::string_view bytes, Base64Alphabet alphabet, bool padded);

// Whole-body reading: standard alphabet without padding, then with padding.
std::optional<std::string> TryDecodeBase64Bytes(std::string_view body);
// The decoded body, or the body itself when it is not base64.
std::string DecodeBase64(std::string_view body);

// A share link's base64 part: when the length is a multiple of four the
// standard then the URL-safe alphabet with padding, otherwise both without
// padding; "invalid base64-encoded string" when none reads it.
Result<std::string> TryDecodeBase64(std::string_view text);

// "+" to "-" and "/" to "_".
std::string UrlSafe(std::string_view text);
// UrlSafe, then the URL-safe alphabet without padding; "" when unreadable.
std::string DecodeUrlSafe(std::string_view text);

}  // namespace harlix::common::convert
