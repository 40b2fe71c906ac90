// Encrypted Client Hello configurations (ECHConfig, version 0xfe0d, and the
// ECHConfigList of DNS records and options) and the server's key entries of
// an "ECH KEYS" PEM block.
#pragma once

#include <string>
#include <vector>

#include "Harlix/component/ech/hpke.h"

namespace harlix::component::ech {

constexpr std::uint16_t kVersion = 0xfe0d;

struct SymmetricSuite {
  std::uint16_t kdf = 0;
  std::uint16_t aead = 0;
};

// One ECHConfig of the version this code speaks.
struct Config {
  Bytes raw;  // the whole ECHConfig (version, length, contents): the HPKE info's tail
  std::uint8_t config_id = 0;
  std::uint16_t kem_id = 0;
  Bytes public_key;
  std::vector<SymmetricSuite> suites;
  std::uint8_t maximum_name_length = 0;
  std::string public_name;
  bool mandatory_extension = false;  // names an extension a client must understand (none is known)
};

// Reads one ECHConfig (version and length included), which must fill `raw`
// exactly. An ECHConfig of another version is an error here.
Result<Config> ParseConfig(ByteView raw);
// Reads an ECHConfigList. Entries of other versions are skipped; a
// malformed list or entry is an error.
Result<std::vector<Config>> ParseConfigList(ByteView list);
// The first entry a client can use: X25519 KEM, a suite this code runs (its
// first such suite in `suite`), a valid public name and no mandatory
// extension. An error when there is none.
Result<Config> SelectConfig(const std::vector<Config>& configs, SymmetricSuite* suite);

// The wire forms.
Bytes MarshalConfig(std::uint8_t config_id, ByteView public_key, const std::string& public_name,
                    const std::vector<SymmetricSuite>& suites, std::uint8_t maximum_name_length = 0);
Bytes MarshalConfigList(const std::vector<Bytes>& configs);

// A server's key: the ECHConfig it serves and the X25519 private key of it.
struct ServerKey {
  Bytes config;
  Bytes private_key;
  bool send_as_retry = false;
};

// The entries of an "ECH KEYS" block: 2-byte length and private key, 2-byte
// length and ECHConfig, repeated. "error parsing private key", "error
// parsing config", "empty ECH keys".
Result<std::vector<ServerKey>> UnmarshalECHKeys(ByteView block);
Bytes MarshalECHKeys(const std::vector<ServerKey>& keys);
// One "ECH KEYS" PEM block with nothing after it: "invalid ECH keys pem";
// its entries' errors as "parse ECH keys: %w".
Result<std::vector<ServerKey>> LoadECHKeysPem(std::string_view pem);
std::string ECHKeysPem(const std::vector<ServerKey>& keys);

// A fresh key and its configuration for `public_name`, offering the three
// AEADs with HKDF-SHA256.
Result<ServerKey> GenerateServerKey(std::uint8_t config_id, const std::string& public_name);

}  // namespace harlix::component::ech
