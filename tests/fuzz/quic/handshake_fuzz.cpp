// Fuzz target of the QUIC server handshake: the input is a client's CRYPTO
// stream (a ClientHello, its transport parameters inside), carried in
// correctly protected version 1 Initials to a new connection of a real
// listener, as a TUIC or Hysteria2 listener sets it up: in GnuTLS, or in
// the engine's own TLS when it has ECH keys. The first byte picks the
// listener (bit 0: ECH), whether the stream is cut into Initials of a few
// hundred bytes (bit 1) and whether those arrive last first (bit 2). No
// input may abort, and the server writes Handshake and 1-RTT packets only
// once the client's transport parameters negotiated the version (so a
// handshake that fails before closes in an Initial).
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/common/socket/udp.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/ech/config.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/transport/quic/initial_testing.h"
#include "Harlix/transport/quic/server_handshake_testing.h"
#include "Harlix/transport/quic/transport.h"

namespace {

using namespace harlix;
namespace quic = transport::quic;

// A self-signed P-256 certificate for "quic.test", for this target only.
constexpr const char* kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBljCCATugAwIBAgIUJo6FZ42CxVRED9mvZUL6UqsEy+UwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJcXVpYy50ZXN0MCAXDTI2MTIyODAxMTA0MloYDzIxMjYxMjA0\n"
    "MDExMDQyWjAUMRIwEAYDVQQDDAlxdWljLnRlc3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAARExpP4sR1PX3wiXOzBXyi93r2AOtB/hPsFacgBy0iT7w6UmMX8GxoP\n"
    "0Jwv3CIL+Y5ryXmh9aXAbpn0F+kxYGG+o2kwZzAdBgNVHQ4EFgQUvzdzbaHlodyp\n"
    "abX0mE/JBWSWU3kwHwYDVR0jBBgwFoAUvzdzbaHlodypabX0mE/JBWSWU3kwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAUBgNVHREEDTALgglxdWljLnRlc3QwCgYIKoZIzj0EAwID\n"
    "SQAwRgIhAL9uEY9p5vvV8ZWvQJoDFpVR++oPomMn2AbZFFWfeziKAiEAtP7tFh3U\n"
    "jkcGbAG3I7e4rmVNFSSwhay7mMyWjp/LIdo=\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHptUOGU7q6/EaysO\n"
    "edJ2EFP7SxNitm+/+qo9nNQCwKuhRANCAARExpP4sR1PX3wiXOzBXyi93r2AOtB/\n"
    "hPsFacgBy0iT7w6UmMX8GxoP0Jwv3CIL+Y5ryXmh9aXAbpn0F+kxYGG+\n"
    "-----END PRIVATE KEY-----\n";

// The client's connection IDs: the seeds' transport parameters name this
// source ID.
constexpr std::uint8_t kDcid[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
constexpr std::uint8_t kScid[] = {'f', 'u', 'z', 'z', 's', 'c', 'i', 'd'};

void Check(bool ok) {
  if (!ok) std::abort();
}

// A TUIC listener's QUIC settings (the Hysteria2 one differs in windows).
quic::Config ListenerConfig() {
  quic::Config q;
  q.max_idle_timeout = std::chrono::seconds(15);
  q.max_incoming_streams = 4294967295u;
  q.max_incoming_uni_streams = 4294967295u;
  q.allow_0rtt = true;
  q.enable_datagrams = true;
  return q;
}

std::shared_ptr<quic::Listener> MakeListener(bool ech) {
  quic::ServerTls tls;
  tls.cert_pem = kCert;
  tls.key_pem = kKey;
  tls.alpn = {"h3"};
  if (ech) {
    auto key = component::ech::GenerateServerKey(1, "public.quic.test");
    Check(key.has_value());
    auto cfg = component::ca::LoadServerTLSConfig({kCert, kKey, "", "", component::ech::ECHKeysPem({*key})});
    Check(cfg.has_value());
    auto server = component::tls::QuicEchServer(*cfg);
    Check(server.has_value());
    tls.ech = std::move(*server);
  }
  auto udp = common::socket::ListenUdp(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  Check(udp.has_value());
  auto l = quic::Listen(*udp, tls, ListenerConfig());
  Check(l.has_value());
  return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static const std::shared_ptr<quic::Listener> listeners[2] = {MakeListener(false), MakeListener(true)};
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  // The stream in Initials of at most 1,100 bytes, or 300 when cut.
  const size_t chunk = (mode & 2) ? 300 : 1100;
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (size_t at = 0, pn = 0; at < stream.size() || datagrams.empty(); at += chunk, ++pn) {
    const auto part =
        stream.subspan(std::min(at, stream.size()), std::min(chunk, stream.size() - std::min(at, stream.size())));
    datagrams.push_back(quic::testing::ClientInitial(kDcid, kScid, part, at, static_cast<std::uint32_t>(pn)));
  }
  if (mode & 4) std::reverse(datagrams.begin(), datagrams.end());

  quic::testing::ServerHandshake server(listeners[mode & 1],
                                        net::SocketAddr("udp", netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 9)));
  for (const auto& d : datagrams) {
    for (const auto& answer : server.Input(d)) {
      const auto kinds =
          quic::testing::PacketKinds({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
      const bool beyond_initial = std::any_of(kinds.begin(), kinds.end(), [](int k) { return k != 0; });
      if (beyond_initial) Check(server.NegotiatedVersion() != 0);
    }
  }
  return 0;
}
