// Fuzz target of the configuration and subscription codecs: any text read
// as the asset's envelope and signature, as a downloaded configuration and
// as a body marked enciphered is refused with a message or opened, and a
// body not marked comes back as its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/panel/secure_config.h"
#include "app/panel/subscribe_decryptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace norvane::panel;
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const QByteArray body(text.data(), qsizetype(text.size()));
  const QString key = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  const SecureConfigKeys keys{key, key};
  if (auto opened = SecureConfigCodec::verifyAndDecrypt(text, text, keys); !opened && opened.error().empty()) {
    std::abort();
  }
  if (auto envelope = SecureConfigEnvelope::fromYamlString(text))
    (void)SecureConfigCodec::decryptEnvelope(*envelope, keys);
  (void)DecryptService::decryptConfigData(QString::fromUtf8(body), key);

  SubscribeKeys subscribeKeys;
  subscribeKeys.masterKeys = SubscribeKeys::parseMasterKeys("k=" + key.toStdString());
  subscribeKeys.kdfLabel = "zph2-subscribe-key-2|";
  const QString url = QStringLiteral("https://panel.example.com/s?token=t");
  if (auto opened = SubscribeContentDecryptor::maybeDecryptResponseData(std::nullopt, body, QStringLiteral("zph2"), url,
                                                                        subscribeKeys);
      !opened && opened.error().empty()) {
    std::abort();
  }
  auto plain = SubscribeContentDecryptor::maybeDecryptResponseData(QStringLiteral("text/plain"), body, std::nullopt,
                                                                   url, subscribeKeys);
  if (plain && *plain != body) std::abort();
  return 0;
}
