#include "Harlix/transport/shadowsocks/shadowaead/cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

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
  u8 prk[EVP_MAX_MD_SIZE];
  unsigned prk_len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), secret.data(), secret.size(), prk, &prk_len);
  u8 t[EVP_MAX_MD_SIZE];
  unsigned t_len = 0;
  size_t done = 0;
  u8 counter = 1;
  std::vector<u8> msg;
  msg.reserve(EVP_MAX_MD_SIZE + info.size() + 1);
  while (done < out.size()) {
    msg.assign(t, t + t_len);
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(counter++);
    HMAC(EVP_sha1(), prk, static_cast<int>(prk_len), msg.data(), msg.size(), t, &t_len);
    const size_t n = std::min<size_t>(t_len, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  OPENSSL_cleanse(prk, sizeof(prk));
  OPENSSL_cleanse(t, sizeof(t));
}

Result<AeadPtr> MetaCipher::Make(std::span<const u8> salt) const {
  static constexpr u8 kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  u8 subkey[64];
  std::span<u8> sk(subkey, psk_.size());
  HkdfSha1(psk_, salt, kInfo, sk);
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
