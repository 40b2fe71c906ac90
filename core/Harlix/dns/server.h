// The DNS server: UDP and TCP on the `dns` section's listen address, each
// query answered through the installed service, a failure answered with
// SERVFAIL.
#pragma once

#include <memory>
#include <string>

#include "Harlix/component/resolver/contracts.h"
#include "Harlix/dns/msg/msg.h"

namespace harlix::dns {

using ServicePtr = std::shared_ptr<component::resolver::Service>;

// One running server: its service, its sockets and the tasks that serve
// them (owned by one task group). The service may be swapped while it runs;
// a query uses either the old or the new one.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetService(ServicePtr service);
  // The reply to `query`: the service's answer, or SERVFAIL with the
  // query's id, opcode and question when it fails or there is no service.
  Task<MsgPtr> ServeDNS(MsgPtr query);

  struct State;

 private:
  friend Task<void> ReCreateServer(std::string address, ServicePtr service);
  std::shared_ptr<State> state_;
};

// Starts, restarts or stops the server: the same address with a service
// only swaps the service; otherwise the running listeners are closed and
// their tasks awaited, and a usable address with a service opens UDP and
// TCP anew (each side logs its own start or failure; the sockets are open
// when this returns). An empty address, port "0" or no service leaves the
// server off. Calls are served one at a time.
Task<void> ReCreateServer(std::string address, ServicePtr service);

}  // namespace harlix::dns
