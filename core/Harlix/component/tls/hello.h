// The ClientHello a browser profile sends: the profile's lists and extension
// order as data (HelloProfile), the per-connection choices drawn from it
// (PreparedHello: GREASE values, order after permutation, random, session
// id) and the wire form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/component/tls/crypto.h"

namespace harlix::component::tls {

// Extension numbers.
enum ExtensionType : std::uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSct = 18,
  kExtPadding = 21,
  kExtEncryptThenMac = 22,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPskKeyExchangeModes = 45,
  kExtKeyShare = 51,
  kExtAlpsOld = 0x4469,
  kExtAlpsNew = 0x44cd,
  kExtEchOuter = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

// Stands for a GREASE value in a profile's lists and extension types; each
// connection draws its own values.
constexpr std::uint16_t kGrease = 0x0a0a;
// The legacy_version of every hello (TLS 1.2).
constexpr std::uint16_t kHelloVersion = 0x0303;
bool IsGrease(std::uint16_t v);

// One extension of a profile. `values` holds its list (groups, signature
// schemes, versions, formats, modes, algorithms; for a key share the groups
// that get a share; for the record size limit the one limit); `protocols`
// the ALPN or ALPS names; `length` the body length of a GREASE extension or
// the payload length choices of a GREASE ECH extension; `body` the body of
// an extension the hello carries as given (QUIC transport parameters).
struct Extension {
  std::uint16_t type = 0;
  std::vector<std::uint16_t> values;
  std::vector<std::string> protocols;
  std::vector<std::uint16_t> length;
  Bytes body;
};

// What a browser profile sends.
struct HelloProfile {
  std::vector<std::uint16_t> cipher_suites;
  std::vector<Extension> extensions;
  // Extensions other than GREASE, padding and pre_shared_key are put in a
  // fresh random order for each connection.
  bool shuffle_extensions = false;
};

// The choices made for one connection, kept for a second hello after a
// HelloRetryRequest.
struct PreparedHello {
  std::vector<std::uint16_t> cipher_suites;  // GREASE drawn
  std::vector<Extension> extensions;         // GREASE drawn, final order
  Bytes random;
  Bytes session_id;
  Bytes ech_grease;  // the GREASE ECH body, drawn once
};

// Draws the per-connection choices from the system's random source.
PreparedHello Prepare(const HelloProfile& profile);

// Per-hello inputs.
struct HelloInputs {
  std::string server_name;  // omitted from the hello when empty or an address
  const std::vector<std::unique_ptr<KeyShare>>* shares = nullptr;
  Bytes cookie;        // from a HelloRetryRequest
  bool retry = false;  // the second hello, after a HelloRetryRequest
  // A session to resume: its ticket, obfuscated age and binder length. The
  // binder goes out as zeros; the caller computes it over the hello
  // without the binders (PskBindersLength bytes at the end) and puts it in
  // the last `psk_binder_length` bytes.
  Bytes psk_ticket;
  std::uint32_t psk_age = 0;
  std::size_t psk_binder_length = 0;
};

// The length of the binders list at the end of a hello that offers a
// session (its length prefix included).
inline std::size_t PskBindersLength(const HelloInputs& in) { return 2 + 1 + in.psk_binder_length; }

// The handshake message (type, length, body) of the hello. A padding
// extension stands where the profile puts it (before pre_shared_key).
Bytes Marshal(const PreparedHello& hello, const HelloInputs& in);

// The groups the key share extension names, in order, GREASE excluded.
std::vector<std::uint16_t> KeyShareGroups(const PreparedHello& hello);
// The ALPN protocols the hello offers.
std::vector<std::string> OfferedProtocols(const PreparedHello& hello);
// The ALPN extension's list set to `protocols`; one is appended when the
// hello has none.
void SetProtocols(PreparedHello& hello, const std::vector<std::string>& protocols);
// Whether the hello offers `version` in supported_versions.
bool OffersVersion(const PreparedHello& hello, std::uint16_t version);
const Extension* Find(const PreparedHello& hello, std::uint16_t type);

}  // namespace harlix::component::tls
