/*
 * Reads, chooses and writes ECH configurations, and stores server keys with their configurations
 * in PEM. On the client's path ParseConfigList splits a list and hands the entries of the known
 * version to ParseConfig, and SelectConfig then picks the one to use with its cipher suite. On the
 * server's path GenerateServerKey builds an entry through MarshalConfig, and ECHKeysPem and
 * LoadECHKeysPem carry such entries to text and back. The binary forms are nested fields with
 * big-endian length prefixes, so the parsers check that a field is filled exactly. Decoded key
 * blocks are wiped after use because they hold private keys.
 */
#include "Harlix/component/ech/config.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <optional>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/byte_reader.h"

namespace harlix::component::ech {
namespace {

using Reader = common::utils::ByteReader;

// Big-endian: 0x0123 becomes 01 23. Higher bits are dropped, so a length passed here must be below
// 65536.
void Put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Append(Bytes& to, ByteView b) { to.insert(to.end(), b.begin(), b.end()); }

// A public name a client may send in the clear: a host name of letters,
// digits and hyphens whose last label is not numeric (an address is not).
bool ValidPublicName(const std::string& name) {
  // With dots at both ends ruled out here, the loop has only to catch an empty label in the
  // middle, as in "a..b".
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
  std::size_t label = 0;
  bool numeric = true;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      numeric = true;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter && c != '-') return false;
    numeric &= digit;
    if (++label > 63) return false;
  }
  return !numeric;
}

Error Malformed() { return Error::New("ech: malformed ECHConfig"); }

// The bytes of the one PEM block of `type` that `pem` holds: text before
// the begin line is skipped, nothing but the end line's own line ending may
// follow it, and the body is Base64 over any number of lines.
std::optional<Bytes> DecodePemBlock(std::string_view pem, std::string_view type) {
  const std::string begin = "-----BEGIN " + std::string(type) + "-----";
  const std::string end = "-----END " + std::string(type) + "-----";
  // The search is for a begin line of whatever type, so a block of another type that comes first
  // is an error and is not skipped.
  std::size_t at = pem.find("-----BEGIN ");
  if (at == std::string_view::npos || pem.substr(at, begin.size()) != begin) return std::nullopt;
  at += begin.size();
  const std::size_t stop = pem.find(end, at);
  if (stop == std::string_view::npos) return std::nullopt;
  std::string_view rest = pem.substr(stop + end.size());
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("\n")) {
    rest.remove_prefix(1);
  }
  if (!rest.empty()) return std::nullopt;
  const std::string_view text = pem.substr(at, stop - at);
  // Four characters give three bytes; the extra 3 cover the remainder lost in the division. The
  // real length is set from n and tail at the end.
  Bytes out(text.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  int n = 0;
  int tail = 0;
  EVP_DecodeInit(ctx);
  // DecodeUpdate returns 0 at the end of the data and 1 when more may follow, so only a negative
  // result is an error. DecodeFinal then rejects a leftover incomplete group of four.
  const bool ok = EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size())) >= 0 &&
                  EVP_DecodeFinal(ctx, out.data() + n, &tail) == 1;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

Result<Config> ParseConfig(ByteView raw) {
  Reader r(raw);
  Config c;
  const auto version = static_cast<std::uint16_t>(r.Int(2));
  Reader contents(r.Prefixed(2));
  // The outer frame is checked before the version, so cut or overlong input is reported as
  // malformed whatever version it names.
  if (!r.ok || !r.Empty()) return Fail(Malformed());
  if (version != kVersion) return Fail(Errorf("ech: unsupported ECHConfig version %x", unsigned(version)));
  c.raw.assign(raw.begin(), raw.end());
  c.config_id = static_cast<std::uint8_t>(contents.Int(1));
  c.kem_id = static_cast<std::uint16_t>(contents.Int(2));
  ByteView key = contents.Prefixed(2);
  c.public_key.assign(key.begin(), key.end());
  Reader suites(contents.Prefixed(2));
  // The ok test ends the loop when a read runs past the field, for example on a suite list of 6
  // bytes. The partial entry does no harm, as the combined check below then fails the whole parse.
  while (suites.ok && !suites.Empty()) {
    SymmetricSuite s;
    s.kdf = static_cast<std::uint16_t>(suites.Int(2));
    s.aead = static_cast<std::uint16_t>(suites.Int(2));
    c.suites.push_back(s);
  }
  c.maximum_name_length = static_cast<std::uint8_t>(contents.Int(1));
  ByteView name = contents.Prefixed(1);
  c.public_name.assign(name.begin(), name.end());
  Reader exts(contents.Prefixed(2));
  while (exts.ok && !exts.Empty()) {
    const std::size_t type = exts.Int(2);
    exts.Prefixed(2);
    // The high bit of an extension type marks it as mandatory: 0x8001 sets the flag, 0x0001 does
    // not. The body is skipped in both cases, and SelectConfig later passes over a flagged
    // configuration.
    if (type & 0x8000) c.mandatory_extension = true;
  }
  // One check for the reads above: it also refuses bytes left after the extensions, and an empty
  // key, suite list or name.
  if (!contents.ok || !suites.ok || !exts.ok || !contents.Empty() || key.empty() || c.suites.empty() || name.empty()) {
    return Fail(Malformed());
  }
  return c;
}

Result<std::vector<Config>> ParseConfigList(ByteView list) {
  Reader r(list);
  Reader entries(r.Prefixed(2));
  if (!r.ok || !r.Empty()) return Fail(Error::New("ech: malformed ECHConfigList"));
  std::vector<Config> out;
  // An empty list (00 00) passes through here and yields an empty vector, which SelectConfig turns
  // into an error.
  while (!entries.Empty()) {
    ByteView start = entries.Take(4);
    if (!entries.ok) return Fail(Error::New("ech: malformed ECHConfigList"));
    const std::size_t version = std::size_t{start[0]} << 8 | start[1];
    const std::size_t len = std::size_t{start[2]} << 8 | start[3];
    ByteView body = entries.Take(len);
    if (!entries.ok) return Fail(Error::New("ech: malformed ECHConfigList"));
    // The body has already been taken by its length, so an entry of another version is stepped
    // over without its contents being understood.
    if (version != kVersion) continue;
    // ParseConfig expects the version and length too, so the four header bytes are put back in
    // front of the body.
    Bytes raw(start.begin(), start.end());
    Append(raw, body);
    auto c = ParseConfig(raw);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// List order decides, first among configurations and then among the suites of the chosen one.
// `suite` is written only on success.
Result<Config> SelectConfig(const std::vector<Config>& configs, SymmetricSuite* suite) {
  for (const auto& c : configs) {
    if (c.kem_id != kKemX25519HkdfSha256 || c.public_key.size() != 32 || c.mandatory_extension ||
        !ValidPublicName(c.public_name)) {
      continue;
    }
    for (const auto& s : c.suites) {
      if (SupportedSuite(s.kdf, s.aead)) {
        *suite = s;
        return c;
      }
    }
  }
  return Fail(Error::New("tls: no usable ECH configuration"));
}

Bytes MarshalConfig(std::uint8_t config_id, ByteView public_key, const std::string& public_name,
                    const std::vector<SymmetricSuite>& suites, std::uint8_t maximum_name_length) {
  // The contents are built first because their length goes in front. A 32-byte key, one suite and
  // the name "p.example" give 56 bytes of contents and 60 in total.
  Bytes contents = {config_id};
  Put16(contents, kKemX25519HkdfSha256);
  Put16(contents, public_key.size());
  Append(contents, public_key);
  Put16(contents, suites.size() * 4);
  for (const auto& s : suites) {
    Put16(contents, s.kdf);
    Put16(contents, s.aead);
  }
  contents.push_back(maximum_name_length);
  contents.push_back(static_cast<std::uint8_t>(public_name.size()));
  contents.insert(contents.end(), public_name.begin(), public_name.end());
  Put16(contents, 0);  // no extensions
  Bytes out;
  Put16(out, kVersion);
  Put16(out, contents.size());
  Append(out, contents);
  return out;
}

Bytes MarshalConfigList(const std::vector<Bytes>& configs) {
  Bytes body;
  for (const auto& c : configs) Append(body, c);
  Bytes out;
  Put16(out, body.size());
  Append(out, body);
  return out;
}

Result<std::vector<ServerKey>> UnmarshalECHKeys(ByteView block) {
  std::vector<ServerKey> keys;
  Reader r(block);
  // A block without entries skips the loop and gets its own error below, apart from those for
  // truncated fields.
  while (!r.Empty()) {
    ServerKey k;
    ByteView priv = r.Prefixed(2);
    if (!r.ok) return Fail(Error::New("error parsing private key"));
    ByteView config = r.Prefixed(2);
    if (!r.ok) return Fail(Error::New("error parsing config"));
    k.private_key.assign(priv.begin(), priv.end());
    k.config.assign(config.begin(), config.end());
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return Fail(Error::New("empty ECH keys"));
  return keys;
}

Bytes MarshalECHKeys(const std::vector<ServerKey>& keys) {
  Bytes out;
  for (const auto& k : keys) {
    Put16(out, k.private_key.size());
    Append(out, k.private_key);
    Put16(out, k.config.size());
    Append(out, k.config);
  }
  return out;
}

Result<std::vector<ServerKey>> LoadECHKeysPem(std::string_view pem) {
  auto block = DecodePemBlock(pem, "ECH KEYS");
  if (!block) return Fail(Error::New("invalid ECH keys pem"));
  auto keys = UnmarshalECHKeys(*block);
  // Wiped before the result is checked, so the private keys are cleared when parsing fails as
  // well.
  OPENSSL_cleanse(block->data(), block->size());
  if (!keys) return Fail(Errorf("parse ECH keys: %w", keys.error()));
  return keys;
}

std::string ECHKeysPem(const std::vector<ServerKey>& keys) {
  Bytes block = MarshalECHKeys(keys);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "ECH KEYS", "", block.data(), static_cast<long>(block.size()));
  OPENSSL_cleanse(block.data(), block.size());
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  // The text is copied out first because the memory belongs to the BIO and goes away with it.
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

Result<ServerKey> GenerateServerKey(std::uint8_t config_id, const std::string& public_name) {
  auto pair = GenerateKeyPair();
  if (!pair) return Fail(pair.error());
  ServerKey k;
  // SelectConfig takes the first suite it supports, so this order makes AES-128-GCM the choice of
  // a client that works the same way.
  k.config = MarshalConfig(
      config_id, pair->public_key, public_name,
      {{kKdfHkdfSha256, kAeadAes128Gcm}, {kKdfHkdfSha256, kAeadAes256Gcm}, {kKdfHkdfSha256, kAeadChaCha20Poly1305}});
  k.private_key = std::move(pair->private_key);
  return k;
}

}  // namespace harlix::component::ech
