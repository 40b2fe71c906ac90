/*
 * Checks the length of a pre-shared key, pairs a copy of it with the constructor of one AEAD, and
 * for each salt turns the two into an AEAD under a subkey of its own. The public constructors
 * differ in the AEAD they name and in whether they take 16, 24 and 32 bytes or 32 alone.
 */
#include "Harlix/transport/shadowsocks/shadowaead/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Harlix/common/ossl/fetched.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using u8 = std::uint8_t;

Result<CipherPtr> Make(std::span<const u8> psk, MakeAead make, bool any_aes_size) {
  if (any_aes_size ? (psk.size() != 16 && psk.size() != 24 && psk.size() != 32) : psk.size() != 32) {
    return Fail(KeySizeError(32));
  }
  return CipherPtr(std::make_shared<MetaCipher>(std::vector<u8>(psk.begin(), psk.end()), make));
}

}  // namespace

void HkdfSha1(std::span<const u8> secret, std::span<const u8> salt, std::span<const u8> info, std::span<u8> out) {
  const EVP_MD* sha1 = common::ossl::Fetched(common::ossl::Md::kSha1);
  // Sized for the largest digest; SHA-1 fills 20 bytes, and just those go into the expansion.
  u8 prk[EVP_MAX_MD_SIZE];
  common::ossl::HkdfExtract(sha1, salt, secret, prk);
  common::ossl::HkdfExpand(sha1, std::span<const u8>(prk, static_cast<size_t>(EVP_MD_get_size(sha1))), info, out);
  OPENSSL_cleanse(prk, sizeof(prk));
}

Result<AeadPtr> MetaCipher::Make(std::span<const u8> salt) const {
  // Spelled as single characters, since a string literal would add its ending NUL to the HKDF
  // input.
  static constexpr u8 kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  u8 subkey[64];
  std::span<u8> sk(subkey, psk_.size());
  HkdfSha1(psk_, salt, kInfo, sk);
  // `sk` is as long as the key and points into this stack frame, so the constructor must not keep
  // the span. The wipe below runs whether or not it succeeded.
  auto a = make_(sk);
  OPENSSL_cleanse(subkey, sizeof(subkey));
  return a;
}

Result<CipherPtr> AESGCM(std::span<const u8> psk) { return Make(psk, &NewAESGCM, true); }
Result<CipherPtr> AESCCM(std::span<const u8> psk) { return Make(psk, &NewAESCCM, true); }
Result<CipherPtr> Chacha20Poly1305(std::span<const u8> psk) { return Make(psk, &NewChacha20Poly1305, false); }
Result<CipherPtr> XChacha20Poly1305(std::span<const u8> psk) { return Make(psk, &NewXChacha20Poly1305, false); }
Result<CipherPtr> Chacha8Poly1305(std::span<const u8> psk) { return Make(psk, &NewChacha8Poly1305, false); }
Result<CipherPtr> XChacha8Poly1305(std::span<const u8> psk) { return Make(psk, &NewXChacha20Poly1305, false); }

}  // namespace harlix::transport::shadowsocks::shadowaead
