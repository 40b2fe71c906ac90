// The text forms of the client (`encryption`) and server (`decryption`)
// settings.
#include "Harlix/common/errors/format.h"
#include "Harlix/transport/vless/encryption/encryption.h"
#include "Harlix/transport/vless/encryption/internal.h"
#include "Harlix/transport/vmess/base64.h"

namespace harlix::transport::vless::encryption {
namespace {

// The match is exact and case-sensitive, so "Native" gives nothing, which both constructors report
// as an invalid setting.
std::optional<XorMode> ParseMode(std::string_view s) {
  if (s == "native") return kNative;
  if (s == "xorpub") return kXorPub;
  if (s == "random") return kRandom;
  return std::nullopt;
}

// Splits the items from the fourth on into keys (20 characters or more,
// decoding to one of `key_sizes`) and the padding text; false for a key
// that does not decode to one of them.
bool KeysAndPadding(const std::vector<std::string_view>& items, std::initializer_list<std::size_t> key_sizes,
                    std::vector<Bytes>& keys, std::string& padding) {
  // Items 0 to 2 hold the scheme name, the mode and the client's or server's own third field,
  // which the callers check themselves. Results are appended as the loop goes, so after a false
  // return the outputs may be partly filled and must be discarded.
  for (std::size_t i = 3; i < items.size(); ++i) {
    // A 32-byte key takes 43 characters of unpadded base64, so text under 20 characters cannot be
    // a key and is never decoded. The dots lost in the split are put back between padding items:
    // "a-b" and "c-d" become "a-b.c-d".
    if (items[i].size() < 20) {
      if (!padding.empty()) padding += '.';
      padding += items[i];
      continue;
    }
    auto key = vmess::DecodeBase64RawURL(items[i]);
    if (!key || std::find(key_sizes.begin(), key_sizes.end(), key->size()) == key_sizes.end()) return false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(key->data());
    keys.emplace_back(p, p + key->size());
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view setting) {
  // A disabled setting is a success that holds a null pointer, not an error, so callers have to
  // test the pointer as well as the result.
  if (setting.empty() || setting == "none") return std::shared_ptr<ClientInstance>();
  // Built once up front because each format check below returns the same error; a failure inside
  // Init is wrapped separately and keeps its cause.
  const Error invalid = Errorf("invaild vless encryption value: %s", std::string(setting));
  const auto items = Split(setting, '.');
  if (items.size() < 4 || items[0] != "mlkem768x25519plus") return Fail(invalid);
  const auto mode = ParseMode(items[1]);
  if (!mode || (items[2] != "0rtt" && items[2] != "1rtt")) return Fail(invalid);
  std::vector<Bytes> keys;
  std::string padding;
  if (!KeysAndPadding(items, {32, component::tls::mlkem::kEncapsulationKeySize}, keys, padding)) return Fail(invalid);
  auto client = std::make_shared<ClientInstance>();
  if (Error e = client->Init(keys, *mode, items[2] == "0rtt", padding)) {
    return Fail(Errorf("failed to use encryption: %w", e));
  }
  return client;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view setting) {
  if (setting.empty() || setting == "none") return std::shared_ptr<ServerInstance>();
  const Error invalid = Errorf("invaild vless decryption value: %s", std::string(setting));
  const auto items = Split(setting, '.');
  if (items.size() < 4 || items[0] != "mlkem768x25519plus") return Fail(invalid);
  const auto mode = ParseMode(items[1]);
  if (!mode) return Fail(invalid);
  // The lifetime is one number or a range, with one optional trailing "s": "600s" gives {600, 0}
  // and "300-600s" gives {300, 600}. The second value stays 0 when no upper bound is written, and
  // Init receives both.
  std::string_view lifetime = items[2];
  if (lifetime.ends_with('s')) lifetime.remove_suffix(1);
  const auto bounds = Split(lifetime, '-');
  if (bounds.size() > 2) return Fail(invalid);
  std::int64_t seconds[2] = {0, 0};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    auto n = ParseDecimal(bounds[i]);
    if (!n || *n < 0) return Fail(invalid);
    seconds[i] = *n;
  }
  std::vector<Bytes> keys;
  std::string padding;
  if (!KeysAndPadding(items, {32, component::tls::mlkem::kSeedSize}, keys, padding)) return Fail(invalid);
  auto server = std::make_shared<ServerInstance>();
  if (Error e = server->Init(keys, *mode, seconds[0], seconds[1], padding)) {
    return Fail(Errorf("failed to use decryption: %w", e));
  }
  return server;
}

}  // namespace harlix::transport::vless::encryption
