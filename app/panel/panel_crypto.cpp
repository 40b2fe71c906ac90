#include "app/panel/panel_crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <QCryptographicHash>
#include <QStringDecoder>
#include <memory>

namespace norvane::panel {
namespace {

const auto* bytesOf(const QByteArray& a) { return reinterpret_cast<const unsigned char*>(a.constData()); }

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

std::expected<QByteArray, std::string> aesGcmOpen(const QByteArray& key, const QByteArray& nonce,
                                                  const QByteArray& cipherText, const QByteArray& tag,
                                                  const QByteArray& aad) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 32 ? EVP_aes_256_gcm()
                                                : nullptr;
  if (!cipher) return std::unexpected("the key has " + std::to_string(key.size()) + " bytes, not 16, 24 or 32");
  if (nonce.isEmpty()) return std::unexpected(std::string("the nonce is empty"));
  if (tag.size() != 16) return std::unexpected("the tag has " + std::to_string(tag.size()) + " bytes, not 16");
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  QByteArray plain(cipherText.size(), Qt::Uninitialized);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1 ||
      (!aad.isEmpty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), int(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytesOf(cipherText),
                        int(cipherText.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.constData())) != 1) {
    return std::unexpected(std::string("the cipher could not be set up"));
  }
  int last = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &last) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("the authentication tag does not match"));
  }
  plain.resize(len + last);
  return plain;
}

bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), std::size_t(publicKey.size())));
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), bytesOf(signature), std::size_t(signature.size()), bytesOf(message),
                                   std::size_t(message.size())) == 1;
  ERR_clear_error();
  return ok;
}

QByteArray hkdfSha256(const QByteArray& key, const QByteArray& salt, const QByteArray& info, int length) {
  std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  QByteArray out(length, Qt::Uninitialized);
  std::size_t outLength = std::size_t(length);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytesOf(salt), int(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytesOf(key), int(key.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytesOf(info), int(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength) != 1) {
    ERR_clear_error();
    return {};
  }
  return out;
}

std::string sha256Hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

std::optional<QByteArray> decodeBase64Strict(const QString& text) {
  auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || text.contains(QChar('-')) || text.contains(QChar('_'))) return std::nullopt;
  return *decoded;
}

std::optional<QByteArray> decodeBase64Url(const QString& text) {
  QByteArray bytes = text.trimmed().toLatin1();
  bytes.replace('-', '+').replace('_', '/');
  while (bytes.size() % 4 != 0) bytes.append('=');
  auto decoded = QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::optional<QString> utf8Strict(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace norvane::panel
