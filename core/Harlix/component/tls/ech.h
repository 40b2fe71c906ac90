// Encrypted Client Hello in the engine's TLS: the client's two hellos (the
// real one sealed inside the outer one, which names only the public name),
// the server's opening of the inner hello, and the acceptance signal in the
// server's random that tells the client which hello the server took.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/component/ech/config.h"
#include "Harlix/component/tls/crypto.h"
#include "Harlix/component/tls/hello.h"

namespace harlix::component::tls {

// A client's hellos for one connection.
struct EchOffer {
  Bytes outer;  // the handshake message sent on the wire
  Bytes inner;  // the real hello, as the transcript takes it when the server accepts
  Bytes inner_random;
  std::string public_name;  // the name the outer hello carries and a rejecting server proves
  // What the second hellos after a HelloRetryRequest are made of: both
  // prepared hellos, the configuration's choices and the HPKE context that
  // sealed the first payload and seals the second one too.
  PreparedHello inner_hello;
  PreparedHello outer_hello;
  ech::SymmetricSuite suite;
  std::uint8_t config_id = 0;
  std::uint8_t maximum_name_length = 0;
  std::shared_ptr<ech::Context> context;
  // The inner extensions sent only in the outer hello, named by one
  // ech_outer_extensions; they stand together in the inner hello.
  std::vector<std::uint16_t> shared;
};

// Seals the hello of `hello` and `in` (its server name the protected one)
// under the first usable configuration of `config_list` (an ECHConfigList).
// The inner hello offers TLS 1.3 only; the outer one carries the same
// suites, shares and extensions with the public name, a random of its own
// and the ECH extension in place of any GREASE one. The sealed inner hello
// names the extensions the outer one carries alike (ech_outer_extensions)
// instead of repeating them, which keeps the hello near a GREASE-ECH one in
// size. An error for a list
// without a usable configuration.
Result<EchOffer> OfferEch(const PreparedHello& hello, const HelloInputs& in, ByteView config_list);

// The second hellos after a HelloRetryRequest into `offer.inner` and
// `offer.outer`: `in` (the protected name, the share the server asked for,
// its cookie) applied to both, the inner one sealed with the first hello's
// context and sent without an encapsulated key.
Error RetryEch(EchOffer& offer, const HelloInputs& in);

// The HPKE info of a configuration's seal: "tls ech", a zero byte and the
// ECHConfig.
Bytes EchHpkeInfo(const ech::Config& config);

// The eight bytes a server that took the inner hello puts at the end of its
// random: bound to the inner hello's random and the transcript of the inner
// hello and the server hello (whose last eight random bytes count as zeros).
// After a retry request `inner_hello` is the inner transcript up to the
// server hello (the first hello's hash, the request, the second hello).
Bytes EchConfirmation(const Hash& hash, ByteView inner_random, ByteView inner_hello, ByteView server_hello);
// Whether `server_hello` (the handshake message) carries that signal.
bool EchAccepted(const Hash& hash, ByteView inner_random, ByteView inner_hello, ByteView server_hello);

// The eight bytes of the ECH extension of a HelloRetryRequest from a server
// that took the inner hello: bound to the inner random and the transcript
// of the inner hello (as its hash) and the retry request, whose eight
// bytes count as zeros. Empty when `retry_request` has no ECH extension of
// that length.
Bytes EchRetryConfirmation(const Hash& hash, ByteView inner_random, ByteView inner_hello, ByteView retry_request);
// Whether the retry request carries that signal; the server took the outer
// hello when it does not.
bool EchRetryAccepted(const Hash& hash, ByteView inner_random, ByteView inner_hello, ByteView retry_request);
// The offset of the body of the ECH extension in a server hello or retry
// request (the handshake message); 0 for none.
std::size_t EchExtensionAt(ByteView server_hello);

// The detail of the error a client's handshake ends with when the server
// did not take the inner hello (after proving the public name): the
// ECHConfigList it offered for another attempt, empty when none.
struct EchRejection {
  Bytes retry_configs;
};
const char* const kEchRejectedText = "tls: server rejected ECH";

// A server's ECH keys, their configurations read once.
struct EchKey {
  ech::Config config;
  Bytes private_key;
  bool send_as_retry = false;
};
// An error for a key whose configuration cannot be read or whose private
// key is not an X25519 key of that configuration.
Result<std::vector<EchKey>> EchKeysOf(const std::vector<ech::ServerKey>& keys);
// The ECHConfigList a rejecting server offers for a retry: the keys marked
// for it; empty when none is.
Bytes EchRetryConfigs(const std::vector<EchKey>& keys);

// What a server makes of a client's outer hello.
struct EchOpened {
  bool offered = false;  // the hello carries an outer ECH extension
  Bytes inner;           // the inner hello (handshake message) when a key opened it
  // What opens the second hello after a HelloRetryRequest: the context
  // that opened this one, the configuration id and the suite it named.
  std::shared_ptr<ech::Context> context;
  std::uint8_t config_id = 0;
  ech::SymmetricSuite suite;
};
// Opens the inner hello of `outer` (the hello message) with the key of its
// configuration id. A payload no key opens leaves `inner` empty (the server
// then goes on with the outer hello); an inner hello that opened but is
// malformed is an error.
Result<EchOpened> OpenEch(ByteView outer, const std::vector<EchKey>& keys);

// The inner hello of the client's second hello `outer` after a retry
// request that took the inner first hello (`first` opened it): the second
// payload must name the same configuration and suite, carry no
// encapsulated key, and open with the same context. Any failure is an
// error: the server has committed to the inner hello.
Result<Bytes> OpenEchRetry(ByteView outer, const EchOpened& first);

}  // namespace harlix::component::tls
