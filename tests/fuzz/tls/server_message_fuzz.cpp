// Fuzz targets of the engine's TLS client reading one message of a server's
// first flight, built three times from this file (FUZZ_MESSAGE):
//
// - ServerHello: the input is the body of the server's hello, sent in a
//   plaintext record after the client's hello;
// - EncryptedExtensions: a real TLS 1.3 key exchange (X25519,
//   TLS_AES_128_GCM_SHA256) and then the input as that message's body under
//   the handshake keys;
// - Certificate: the same with an empty EncryptedExtensions and the input
//   as the Certificate message's body after its first byte, whose bit 0
//   picks the compressed message and bit 1 the safari hello (which offers
//   zlib) instead of chrome's (brotli), so both decompressors are read too.
//
// The server hangs up after that message: nothing may crash or hang.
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

namespace {

using namespace harlix;
using namespace harlix::component::tls;

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kApplicationDataRecord = 23;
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
    Bytes inner(message.begin() + static_cast<std::ptrdiff_t>(at),
                message.begin() + static_cast<std::ptrdiff_t>(at + n));
    inner.push_back(kHandshakeRecord);
    const std::size_t len = inner.size() + cipher.Overhead();
    Bytes rec = {kApplicationDataRecord, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    const Bytes header = rec;
    if (cipher.Seal(header, inner, rec)) return out;
    wire::Append(out, rec);
    at += n;
    if (n == 0) break;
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
  auto answer = AnswerKeyShare(kX25519, hello.x25519_share);
  if (!answer) return {};
  const auto put16 = [](Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  put16(sh, 0x0303);
  sh.insert(sh.end(), 32, 7);
  sh.push_back(static_cast<std::uint8_t>(hello.session_id.size()));
  wire::Append(sh, hello.session_id);
  put16(sh, kSuite);
  sh.push_back(0);
  Bytes exts;
  put16(exts, 43);  // supported_versions
  put16(exts, 2);
  put16(exts, 0x0304);
  put16(exts, 51);  // key_share
  put16(exts, 4 + answer->share.size());
  put16(exts, kX25519);
  put16(exts, answer->share.size());
  wire::Append(exts, answer->share);
  put16(sh, exts.size());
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
