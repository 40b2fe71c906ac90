// The settings of a QUIC endpoint's connections and of their TLS sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/component/ca/fingerprint.h"
#include "Harlix/component/ca/keypair.h"

namespace harlix::component::tls {
class EchServer;
}

namespace harlix::transport::quic {

class SessionCache;

struct Config {
  // The handshake must complete within this time after the first packet.
  Duration handshake_idle_timeout = std::chrono::seconds(5);
  // A connection without traffic for this long ends with ErrIdleTimeout().
  Duration max_idle_timeout = std::chrono::seconds(30);
  // A PING this often keeps an idle connection open (zero: none).
  Duration keep_alive_period{};
  // Flow-control windows: the first ones offered and the largest they grow to.
  std::uint64_t initial_stream_window = 512 * 1024;
  std::uint64_t max_stream_window = 6 * 1024 * 1024;
  std::uint64_t initial_connection_window = 768 * 1024;
  std::uint64_t max_connection_window = 15 * 1024 * 1024;
  // How many streams the peer may open at once.
  std::uint64_t max_incoming_streams = 100;
  std::uint64_t max_incoming_uni_streams = 100;
  // Unreliable datagrams (RFC 9221) offered and accepted.
  bool enable_datagrams = false;
  // The largest UDP payload sent; path MTU discovery probes up to it.
  size_t max_udp_payload_size = 1452;
  bool disable_path_mtu_discovery = false;
  // Server: accept early (0-RTT) data from resuming clients.
  bool allow_0rtt = true;
  // Client: when the TLS settings' session cache holds a ticket of this
  // server, resume with it and send early (0-RTT) data: Dial returns
  // before the handshake completes, and what the streams carried is sent
  // again if the server refuses the early data.
  bool enable_0rtt = false;
};

// The client's TLS settings.
struct ClientTls {
  std::string server_name;        // SNI and the name checked in the certificate
  std::vector<std::string> alpn;  // offered application protocols, in order
  std::string ca_file;            // PEM roots; empty: the system's
  bool insecure_skip_verify = false;
  // Runs on the server's DER chain (leaf first) after the library's own
  // checks, or alone with insecure_skip_verify (a certificate pin); its
  // error fails the handshake.
  component::ca::PeerCertificateHook verify_peer_certificate;
  // Offered when the server asks for a client certificate: the first one.
  std::vector<component::ca::Certificate> certificates;
  // An ECHConfigList: the engine's own TLS then runs the handshake, with
  // the hello sealed for the configuration's server.
  std::vector<std::uint8_t> ech_config_list;
  // Where that list comes from when it is empty: looked up for the server
  // name at each dial (its HTTPS record). None: no ECH.
  std::function<Task<Result<std::vector<std::uint8_t>>>(std::string server_name)> ech_lookup;
  // Where the session tickets servers give are kept for the next dial
  // (shared by the dials of one node); none: no resumption.
  std::shared_ptr<SessionCache> session_cache;
};

// The server's TLS settings.
struct ServerTls {
  std::string cert_file;          // PEM chain
  std::string key_file;           // PEM key
  std::vector<std::string> alpn;  // accepted protocols, the server's order first
  std::string cert_pem, key_pem;  // the pair itself, used instead of the files when set
  // With ECH keys: the engine's own TLS answers every connection through it.
  std::shared_ptr<const component::tls::EchServer> ech;
};

}  // namespace harlix::transport::quic
