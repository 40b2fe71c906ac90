// The upstream of a "dhcp://<interface>" nameserver: it learns the DNS
// servers of that interface from the network's DHCP server, asks them over
// plain UDP bound to the interface (all at once, the first answer wins), and
// looks again after an hour or as soon as the interface's IPv4 prefix
// changes (the interface is looked at every 20 s at most).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/dns/client.h"

namespace harlix::dns {

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  explicit dhcpClient(std::string iface_name) : ifaceName_(std::move(iface_name)) {}

  // The learnt servers' addresses joined by ","; empty before the first
  // successful discovery.
  std::string Address() const override;
  // Waits for the first discovery when no server is known yet (as long as
  // `ctx` allows); later discoveries run in the background while the known
  // servers keep answering.
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  void ResetConnection() override;

 private:
  Task<Result<std::vector<dnsClientPtr>>> resolve(ContextPtr ctx);
  // Looks at the interface when 20 s have passed; sets `discover` when the
  // servers must be looked for again. Called under lock_.
  Error invalidate(bool& discover);
  static Task<void> Discover(std::shared_ptr<dhcpClient> self, std::shared_ptr<Event> done);

  const std::string ifaceName_;
  mutable std::mutex lock_;  // guards everything below; never held while waiting
  TimePoint ifaceInvalidate_{};
  TimePoint dnsInvalidate_{};
  netip::Prefix ifaceAddr_;
  std::shared_ptr<Event> done_;  // set while a discovery runs
  std::vector<dnsClientPtr> clients_;
  Error err_;
  // The discovery and the questions in flight; stopped with the client.
  TaskGroup tasks_;
};

std::shared_ptr<dhcpClient> newDHCPClient(const std::string& iface_name);

}  // namespace harlix::dns
