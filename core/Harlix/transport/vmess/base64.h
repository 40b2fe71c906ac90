// Base64 texts of the transports: the WebSocket key and accept value
// (standard alphabet, padded) and early data (URL alphabet, unpadded).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::transport::vmess {

std::string Base64Std(std::span<const std::byte> in);
std::string Base64RawURL(std::span<const std::byte> in);
// Decodes the URL alphabet without padding; nothing for any other byte or a
// length no encoding has.
std::optional<std::vector<std::byte>> DecodeBase64RawURL(std::string_view in);

}  // namespace harlix::transport::vmess
