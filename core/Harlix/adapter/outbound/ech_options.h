// The `ech-opts` record of a proxy entry and its check: a static ECH
// configuration list (standard Base64) or, without one, a lookup of the
// server name's HTTPS record at each handshake.
#pragma once

#include <string>

#include "Harlix/common/structure/structure.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::adapter::outbound {

struct ECHOptions {
  bool enable = false;
  std::string config;
};
HARLIX_STRUCTURE(ECHOptions, HARLIX_FIELD(enable, R"(proxy:"enable,omitempty" obfs:"enable,omitempty")"),
                 HARLIX_FIELD(config, R"(proxy:"config,omitempty" obfs:"config,omitempty")"))

// None when `enable` is off (`config` is then not looked at); else the
// settings, with the list decoded once when `config` is given. A `config`
// that is not standard padded Base64 gives "base64 decode ech config string
// failed: %v".
Result<transport::vmess::ECHConfigPtr> Parse(const ECHOptions& options);

// Decodes standard padded Base64; the error names the first bad byte
// ("illegal base64 data at input byte N").
Result<std::vector<std::byte>> DecodeBase64Std(std::string_view text);

}  // namespace harlix::adapter::outbound
