// The `reality-opts` record of a proxy entry and its check: the server's
// X25519 public key (URL-safe unpadded Base64 of 32 bytes) and the client's
// short id (up to 16 hexadecimal digits, kept as 8 bytes).
#pragma once

#include <string>

#include "Harlix/common/structure/structure.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::adapter::outbound {

struct RealityOptions {
  std::string public_key;
  std::string short_id;
  bool support_x25519mlkem768 = false;
};
HARLIX_STRUCTURE(RealityOptions, HARLIX_FIELD(public_key, R"(proxy:"public-key")"),
                 HARLIX_FIELD(short_id, R"(proxy:"short-id,omitempty")"),
                 HARLIX_FIELD(support_x25519mlkem768, R"(proxy:"support-x25519mlkem768,omitempty")"))

// None when `public-key` is empty. Errors: "invalid REALITY public key",
// "fail to create REALITY public key: %w", "invalid REALITY short id" (18
// or more characters), "invalid REALITY short ID" (not hexadecimal, or an
// odd count of digits). The settings hold the 32 key bytes and the 8-byte
// short id.
Result<transport::vmess::RealityConfigPtr> Parse(const RealityOptions& options);

}  // namespace harlix::adapter::outbound
