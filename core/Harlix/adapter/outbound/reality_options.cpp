/*
 * Turns the textual REALITY options into a checked config: the public key is decoded and tried
 * with OpenSSL, and the short id is unpacked from hex into eight bytes. The first bad field ends
 * the parse with an error, while an empty public key yields a null config and no error, whatever
 * the other fields hold.
 */
#include "Harlix/adapter/outbound/reality_options.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "Harlix/common/errors/format.h"
#include "Harlix/transport/vmess/base64.h"

namespace harlix::adapter::outbound {
namespace {

// Gives 0 to 15 in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<transport::vmess::RealityConfigPtr> Parse(const RealityOptions& options) {
  if (options.public_key.empty()) return transport::vmess::RealityConfigPtr();
  auto cfg = std::make_shared<transport::vmess::RealityConfig>();
  cfg->SupportX25519MLKEM768 = options.support_x25519mlkem768;
  auto key = transport::vmess::DecodeBase64RawURL(options.public_key);
  if (!key || key->size() != 32) return Fail(Error::New("invalid REALITY public key"));
  // The key object serves only to have OpenSSL accept the bytes; it is freed at once and the raw
  // bytes are stored.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (!pkey) {
    const unsigned long code = ERR_get_error();
    char text[256] = "invalid public key";
    if (code != 0) ERR_error_string_n(code, text, sizeof(text));
    return Fail(Errorf("fail to create REALITY public key: %w", Error::New(text)));
  }
  EVP_PKEY_free(pkey);
  cfg->PublicKey.assign(reinterpret_cast<const char*>(key->data()), key->size());
  // The division rounds down, so 17 digits pass here (17 / 2 = 8) and are caught by the parity
  // check; 18 give 9 and fail. Both checks protect the indexing below.
  if (options.short_id.size() / 2 > 8) return Fail(Error::New("invalid REALITY short id"));
  if (options.short_id.size() % 2 != 0) return Fail(Error::New("invalid REALITY short ID"));
  // A shorter id is padded with zero bytes at the end: "ab12" becomes AB 12 and six zeros.
  std::string short_id(8, '\0');
  for (size_t i = 0; i < options.short_id.size(); i += 2) {
    const int hi = HexDigit(options.short_id[i]);
    const int lo = HexDigit(options.short_id[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid REALITY short ID"));
    short_id[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  cfg->ShortID = std::move(short_id);
  return transport::vmess::RealityConfigPtr(std::move(cfg));
}

}  // namespace harlix::adapter::outbound
