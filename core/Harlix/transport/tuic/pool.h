// The client pool an outbound holds: separate lists of TUIC clients for TCP
// and for UDP, the least loaded one chosen for each request, a new one made
// when none is there or the chosen one is at its stream limit (once), and
// clients idle for 30 minutes retired.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "Harlix/transport/tuic/client.h"

namespace harlix::transport::tuic {

class PoolClient {
 public:
  static constexpr Duration kIdleRetire = std::chrono::minutes(30);

  PoolClient(ClientOptionPtr option, DialFunc dial);
  ~PoolClient();

  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, const constant::Metadata& metadata);
  Task<Result<net::packet::EnhancePacketConnPtr>> ListenPacket(ContextPtr ctx);

  // The clients of one kind, newest first (for tests).
  std::list<ClientPtr> Clients(bool udp);

 private:
  struct List {
    std::mutex mu;
    std::list<ClientPtr> clients;
  };
  ClientPtr GetClient(bool udp);
  ClientPtr NewClient(bool udp);

  const ClientOptionPtr option_;
  const DialFunc dial_;
  List tcp_, udp_;
};

}  // namespace harlix::transport::tuic
