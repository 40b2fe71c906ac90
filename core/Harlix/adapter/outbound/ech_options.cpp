/*
 * Turns a proxy entry's ECH settings into the object the TLS transport takes. When ECH is off the
 * result is a null pointer; otherwise it carries either a decoded configuration list or a function
 * that fetches one. The decoder works in groups of four characters and stops at the first one it
 * cannot accept, so a bad list fails in Parse and not later during a handshake.
 */
#include "Harlix/adapter/outbound/ech_options.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/component/resolver/resolver.h"

namespace harlix::adapter::outbound {
namespace {

// Gives -1 for anything outside the alphabet, "=" included, so the caller has to deal with padding
// before it calls this.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", static_cast<int>(at)); }

}  // namespace

Result<std::vector<std::byte>> DecodeBase64Std(std::string_view text) {
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = i + k;
      // A short last group is reported at its first byte: "QUJDRA" fails at 4, not at 6.
      if (at >= text.size()) return Fail(Illegal(i));
      const char c = text[at];
      // "=" counts as padding only in the third or fourth place. Earlier in the group it reaches
      // Sextet and is refused there.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Data may not follow padding within a group: "QQ=A" fails at 3.
      if (pad > 0) return Fail(Illegal(at));
      v[k] = Sextet(c);
      if (v[k] < 0) return Fail(Illegal(at));
    }
    // Padding also has to end the whole text: "QQ==QUJD" fails at 4.
    if (pad > 0 && i + 4 != text.size()) return Fail(Illegal(i + 4));
    // Four 6-bit values make 24 bits. "QUI=" gives 16, 20, 8 and 0, so 0x414200; with one pad only
    // 0x41 and 0x42 are written.
    const unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(std::byte(triple >> 16));
    if (pad < 2) out.push_back(std::byte((triple >> 8) & 0xff));
    if (pad < 1) out.push_back(std::byte(triple & 0xff));
    i += 4;
  }
  return out;
}

Result<transport::vmess::ECHConfigPtr> Parse(const ECHOptions& options) {
  if (!options.enable) return transport::vmess::ECHConfigPtr();
  auto cfg = std::make_shared<transport::vmess::ECHConfig>();
  if (!options.config.empty()) {
    auto list = DecodeBase64Std(options.config);
    if (!list.has_value()) return Fail(Errorf("base64 decode ech config string failed: %v", list.error()));
    cfg->ConfigList = std::move(*list);
  } else {
    // Looked up again for every handshake: any caching is the resolver's.
    cfg->Lookup = [](ContextPtr ctx, std::string server_name) -> Task<Result<std::vector<std::byte>>> {
      namespace r = component::resolver;
      // The resolver is loaded when the lookup runs, so a handshake uses the one set at that time,
      // not the one set when the options were parsed.
      co_return co_await r::ResolveECHWithResolver(std::move(ctx), std::move(server_name),
                                                   r::ProxyServerHostResolver.load());
    };
  }
  return transport::vmess::ECHConfigPtr(std::move(cfg));
}

}  // namespace harlix::adapter::outbound
