// Fuzz target of a server's reading of an ECH offer: the input is taken as
// an outer hello, and as the sealed inner hello of a fixed outer hello,
// sealed to the server's key so that the server opens it and reads it
// (session id, padding, outer extensions it names); nothing may crash or
// read out of bounds; the same for a second hello after a retry request,
// opened with the first one's context. Seeds: sealed inner hellos, one naming outer
// extensions, and malformed ones.
#include <cstddef>
#include <cstdint>

#include "Harlix/component/ech/hpke.h"
#include "Harlix/component/tls/ech.h"

using namespace harlix::component;
using tls::Bytes;

namespace {

void Put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// An outer hello with supported_groups, key_share and an ECH extension
// whose payload is `payload` (zeros of the sealed length when empty).
Bytes Outer(const ech::Config& config, tls::ByteView enc, tls::ByteView payload) {
  Bytes ext = {0};
  Put16(ext, ech::kKdfHkdfSha256);
  Put16(ext, ech::kAeadAes128Gcm);
  ext.push_back(config.config_id);
  Put16(ext, enc.size());
  ext.insert(ext.end(), enc.begin(), enc.end());
  Put16(ext, payload.size());
  ext.insert(ext.end(), payload.begin(), payload.end());
  Bytes exts;
  for (auto [type, body] : {std::pair<std::uint16_t, Bytes>{10, {0, 2, 0, 0x1d}},
                            std::pair<std::uint16_t, Bytes>{51, {0, 6, 0, 0x1d, 0, 2, 9, 9}},
                            std::pair<std::uint16_t, Bytes>{tls::kExtEchOuter, ext}}) {
    Put16(exts, type);
    Put16(exts, body.size());
    exts.insert(exts.end(), body.begin(), body.end());
  }
  Bytes body = {3, 3};
  body.resize(2 + 32, 0x11);
  body.push_back(32);
  body.resize(body.size() + 32, 0x22);
  for (std::uint8_t b : {0, 2, 0x13, 0x01, 1, 0}) body.push_back(b);
  Put16(body, exts.size());
  body.insert(body.end(), exts.begin(), exts.end());
  Bytes msg = {1, 0};
  Put16(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes private_key(32, 0x42);
  static const std::vector<tls::EchKey> keys = [] {
    ech::ServerKey k;
    k.private_key = private_key;
    k.config = ech::MarshalConfig(7, *ech::PublicKeyOf(private_key), "public.test",
                                  {{ech::kKdfHkdfSha256, ech::kAeadAes128Gcm}});
    return *tls::EchKeysOf({k});
  }();
  const tls::ByteView input(data, size);
  tls::OpenEch(input, keys);

  // The input as the sealed inner hello, with a fixed ephemeral key.
  const ech::Config& config = keys[0].config;
  auto sender = ech::SetupBaseS(ech::kKdfHkdfSha256, ech::kAeadAes128Gcm, config.public_key, tls::EchHpkeInfo(config),
                                Bytes(32, 0x07));
  if (!sender || size > 60000) return 0;
  const Bytes zeroed = Outer(config, sender->enc, Bytes(size + 16, 0));
  auto payload = sender->context.Seal(tls::ByteView(zeroed).subspan(4), input);
  if (!payload) return 0;
  tls::OpenEch(Outer(config, sender->enc, *payload), keys);

  // After a retry request: the input as the second outer hello, and as the
  // second sealed inner hello, each opened with the context of a first
  // hello the server took.
  for (const bool sealed : {false, true}) {
    auto first_sender = ech::SetupBaseS(ech::kKdfHkdfSha256, ech::kAeadAes128Gcm, config.public_key,
                                        tls::EchHpkeInfo(config), Bytes(32, 0x07));
    if (!first_sender) return 0;
    Bytes inner = {3, 3};
    inner.resize(34, 0x33);
    for (std::uint8_t b : {0, 0, 2, 0x13, 0x01, 1, 0, 0, 5, 0xfe, 0x0d, 0, 1, 1}) inner.push_back(b);
    const Bytes first_zeroed = Outer(config, first_sender->enc, Bytes(inner.size() + 16, 0));
    auto first_payload = first_sender->context.Seal(tls::ByteView(first_zeroed).subspan(4), inner);
    if (!first_payload) return 0;
    auto first = tls::OpenEch(Outer(config, first_sender->enc, *first_payload), keys);
    if (!first || first->inner.empty()) return 0;
    if (!sealed) {
      tls::OpenEchRetry(input, *first);
      continue;
    }
    const Bytes second_zeroed = Outer(config, {}, Bytes(size + 16, 0));
    auto second_payload = first_sender->context.Seal(tls::ByteView(second_zeroed).subspan(4), input);
    if (!second_payload) return 0;
    tls::OpenEchRetry(Outer(config, {}, *second_payload), *first);
  }
  return 0;
}
