// Fuzz targets of the engine's TLS client reading one message of a server's
// first flight, built five times from this file (FUZZ_MESSAGE):
//
// - ServerHello: the input is the body of the server's hello, sent in a
//   plaintext record after the client's hello;
// - EncryptedExtensions: a real TLS 1.3 key exchange (X25519,
//   TLS_AES_128_GCM_SHA256) and then the input as that message's body under
//   the handshake keys;
// - Certificate: the same with an empty EncryptedExtensions and the input
//   as the Certificate message's body after its first byte, whose bit 0
//   picks the compressed message and bit 1 the safari hello (which offers
//   zlib) instead of chrome's (brotli), so both decompressors are read too;
// - TLS 1.2 Certificate: a TLS 1.2 ServerHello choosing, by the input's
//   first byte, ECDHE or RSA key exchange with CBC records, then the rest
//   of the input as the Certificate body and a ServerHelloDone (so RSA key
//   exchange encrypts to whatever key the certificate holds);
// - ServerKeyExchange: a TLS 1.2 ServerHello with an ECDHE-ECDSA suite, a
//   real P-256 certificate, the input as the ServerKeyExchange body and a
//   ServerHelloDone.
//
// The server hangs up after that message: nothing may crash or hang.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/server.h"
#include "Harlix/component/tls/wire.h"
#include "Harlix/testing/testing.h"

#define FUZZ_SERVER_HELLO 1
#define FUZZ_ENCRYPTED_EXTENSIONS 2
#define FUZZ_CERTIFICATE 3
#define FUZZ_TLS12_CERTIFICATE 4
#define FUZZ_SERVER_KEY_EXCHANGE 5

namespace {

using namespace harlix;
using namespace harlix::component::tls;

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint16_t kSuite = 0x1301;

Bytes Record(std::uint8_t type, ByteView body) {
  Bytes r = {type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  wire::Append(r, body);
  return r;
}

// `message` in TLS 1.3 records sealed with `cipher`.
Bytes Sealed(RecordCipher& cipher, ByteView message) {
  Bytes out;
  for (std::size_t at = 0; at < message.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(16000, message.size() - at);
    const std::size_t end = out.size();
    out.resize(end + wire::RecordSize(&cipher, true, n));
    if (wire::PutRecord(out.data() + end, &cipher, true, kHandshakeRecord, message.subspan(at, n))) {
      out.resize(end);
      return out;
    }
    at += n;
    if (n == 0) break;
  }
  return out;
}

using wire::Put16;
using wire::Put24;

// A server hello's body up to its extensions: TLS 1.2, a fixed random,
// the client's session id echoed, `suite`, no compression.
Bytes HelloHead(const ClientHelloInfo& hello, std::uint16_t suite) {
  Bytes sh;
  Put16(sh, 0x0303);
  sh.insert(sh.end(), 32, 7);
  sh.push_back(static_cast<std::uint8_t>(hello.session_id.size()));
  wire::Append(sh, hello.session_id);
  Put16(sh, suite);
  sh.push_back(0);
  return sh;
}

// A self-signed P-256 certificate, DER, made once.
const Bytes& EcCertificate() {
  static const Bytes der = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz.test"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    unsigned char* out = nullptr;
    const int len = i2d_X509(x, &out);
    Bytes b(out, out + std::max(len, 0));
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    return b;
  }();
  return der;
}

// A TLS 1.2 server's first flight: its hello choosing `suite` (with the
// extended master secret), then `messages`, all in plaintext records.
Bytes Answer12(const ClientHelloInfo& hello, std::uint16_t suite, ByteView messages) {
  Bytes sh = HelloHead(hello, suite);
  Put16(sh, 9);
  Put16(sh, 23);  // extended_master_secret
  Put16(sh, 0);
  Put16(sh, 0xff01);  // renegotiation_info
  Put16(sh, 1);
  sh.push_back(0);
  Bytes out = Record(kHandshakeRecord, wire::HandshakeMessage(2, sh));
  for (std::size_t at = 0; at < messages.size(); at += 16000) {
    wire::Append(out,
                 Record(kHandshakeRecord, messages.subspan(at, std::min<std::size_t>(16000, messages.size() - at))));
  }
  return out;
}

// What the server sends after reading `hello`: its hello and, for the
// encrypted messages, the flight up to the fuzzed message.
Bytes Answer(const ClientHelloInfo& hello, ByteView input) {
  Bytes sh;
  if (FUZZ_MESSAGE == FUZZ_SERVER_HELLO) {
    return Record(kHandshakeRecord, wire::HandshakeMessage(2, input));
  }
  const Bytes done = wire::HandshakeMessage(14, {});
  if (FUZZ_MESSAGE == FUZZ_TLS12_CERTIFICATE) {
    const bool rsa = !input.empty() && (input[0] & 1);
    Bytes flight = wire::HandshakeMessage(11, input.empty() ? input : input.subspan(1));
    wire::Append(flight, done);
    return Answer12(hello, rsa ? kRsaAes128CbcSha : kEcdheRsaAes128CbcSha, flight);
  }
  if (FUZZ_MESSAGE == FUZZ_SERVER_KEY_EXCHANGE) {
    Bytes list;
    Put24(list, EcCertificate().size());
    wire::Append(list, EcCertificate());
    Bytes body;
    Put24(body, list.size());
    wire::Append(body, list);
    Bytes flight = wire::HandshakeMessage(11, body);
    wire::Append(flight, wire::HandshakeMessage(12, input));
    wire::Append(flight, done);
    return Answer12(hello, kEcdheEcdsaAes128Gcm, flight);
  }
  auto answer = AnswerKeyShare(kX25519, hello.x25519_share);
  if (!answer) return {};
  sh = HelloHead(hello, kSuite);
  Bytes exts;
  Put16(exts, 43);  // supported_versions
  Put16(exts, 2);
  Put16(exts, 0x0304);
  Put16(exts, 51);  // key_share
  Put16(exts, 4 + answer->share.size());
  Put16(exts, kX25519);
  Put16(exts, answer->share.size());
  wire::Append(exts, answer->share);
  Put16(sh, exts.size());
  wire::Append(sh, exts);
  const Bytes server_hello = wire::HandshakeMessage(2, sh);
  Bytes transcript = hello.raw;
  wire::Append(transcript, server_hello);

  SuiteInfo info{};
  LookupSuite(kSuite, &info);
  const Hash hash(info.md);
  const Bytes zeros(hash.Size(), 0);
  const Bytes early = hash.Extract({}, zeros);
  const Bytes handshake_secret = hash.Extract(hash.DeriveSecret(early, "derived", {}), answer->secret);
  auto keys = wire::TrafficKeys(hash, kSuite, hash.DeriveSecret(handshake_secret, "s hs traffic", transcript));
  if (!keys) return {};
  Bytes out = Record(kHandshakeRecord, server_hello);
  Bytes flight;
  if (FUZZ_MESSAGE == FUZZ_ENCRYPTED_EXTENSIONS) {
    flight = wire::HandshakeMessage(8, input);
  } else {
    flight = wire::HandshakeMessage(8, Bytes{0, 0});
    const bool compressed = !input.empty() && (input[0] & 1);
    wire::Append(flight, wire::HandshakeMessage(compressed ? 25 : 11, input.empty() ? input : input.subspan(1)));
  }
  wire::Append(out, Sealed(*keys->first, flight));
  return out;
}

// The server: reads the client's hello, answers, hangs up; `done` fires
// when it is over.
Task<void> Server(net::NetConnPtr c, Bytes input, std::shared_ptr<Event> done) {
  Bytes records, message;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto whole = ClientHelloFromRecords(records, &message);
    if (!whole || *whole != 0) break;
    auto n = co_await c->Read(buf);
    if (!n) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    records.insert(records.end(), p, p + *n);
  }
  auto hello = ParseClientHello(message);
  if (hello && !hello->x25519_share.empty()) {
    const Bytes answer = Answer(*hello, input);
    co_await net::WriteAll(*c, std::as_bytes(std::span(answer)));
  }
  c->Close();
  done->Set();
}

Task<void> Client(Bytes input) {
  const bool safari = FUZZ_MESSAGE == FUZZ_CERTIFICATE && !input.empty() && (input[0] & 2);
  auto [client, server] = net::deadline::Pipe();
  auto served = std::make_shared<Event>();
  harlix::testing::Spawn(Server(server, std::move(input), served));
  auto config = std::make_shared<Config>();
  config->server_name = "fuzz.test";
  config->insecure_skip_verify = true;
  auto conn = UConn::New(client, config, GetFingerprint(safari ? "safari" : "chrome", "").first);
  if (conn) {
    Error ignored = co_await (*conn)->Handshake();
    (void)ignored;
  }
  client->Close();
  co_await served->Wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BlockOn(Client(Bytes(data, data + size)));
  return 0;
}
