// Test-only DNS-over-QUIC and DNS-over-HTTP/3 servers on the engine's QUIC
// listener and HTTP/3 server: they forward each query to a plain UDP
// nameserver (unbound on loopback), or misbehave as told, and count what
// they saw. No Debian package serves either protocol.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Harlix/common/net/conn.h"
#include "Harlix/transport/h3/h3.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::dnsquictest {

enum class Behaviour {
  kAnswer,            // forward and answer
  kSilent,            // read the query, never answer
  kCut,               // DoQ: the length and half the answer, then the stream's end; DoH3: a body over 64 KiB
  kCloseAfterAnswer,  // DoQ: answer, then close the connection with application code 0
  kNotFound,          // DoH3: status 404
};

Behaviour ParseBehaviour(const std::string& name);

struct Stats {
  std::atomic<int> connections{0};
  std::atomic<int> queries{0};
  std::atomic<int> bad_queries{0};  // a nonzero id, a wrong length prefix, no "dns" parameter
};

class QuicDnsServer {
 public:
  // Listens on `udp` with ALPN "doq" (`doh3` false) or "h3" (`doh3` true),
  // forwarding to `upstream`.
  static Result<std::shared_ptr<QuicDnsServer>> Start(net::NetPacketConnPtr udp, const std::string& cert,
                                                      const std::string& key, bool doh3, net::SocketAddr upstream,
                                                      Behaviour behaviour);
  ~QuicDnsServer();
  std::uint16_t Port() const { return port_; }
  const Stats& stats() const { return *stats_; }
  void set_behaviour(Behaviour b) { behaviour_->store(b); }
  void Close();

  struct Shared;

 private:
  std::shared_ptr<transport::quic::Listener> listener_;
  std::unique_ptr<transport::h3::Server> h3_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<std::atomic<Behaviour>> behaviour_;
  std::uint16_t port_ = 0;
};

}  // namespace harlix::dnsquictest
