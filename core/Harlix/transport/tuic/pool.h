// The client pool an outbound holds: separate lists of TUIC clients for TCP
// and for UDP, the least loaded one chosen for each request, and clients
// idle for 30 minutes retired. A new one is made when none is there, or once
// when the chosen one is at its stream limit and no other has room: requests
// that find their client full at the same moment then share the one the
// first of them made, instead of making one each.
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
  // A client of the kind with a stream free, else a new one.
  ClientPtr ClientWithRoom(bool udp);
  // Adds a new client to `list`, whose lock the caller holds.
  ClientPtr NewClientLocked(List& list, bool udp, TimePoint now);

  const ClientOptionPtr option_;
  const DialFunc dial_;
  List tcp_, udp_;
};

}  // namespace harlix::transport::tuic
