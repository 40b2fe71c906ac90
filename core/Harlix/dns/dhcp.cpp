/*
 * Asks the nameservers that DHCP gives for one interface, and keeps that list fresh. A question
 * goes through resolve, which may start a discovery in the background and waits for it only when
 * no server is known; batchExchange then puts the question to the learnt clients. Discover swaps
 * in the new list and error under lock_ before it sets the event, so a woken waiter finds the
 * result in place.
 */
#include "Harlix/dns/dhcp.h"

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/dhcp/dhcp.h"
#include "Harlix/dns/util.h"
#include "Harlix/log/log.h"

namespace harlix::dns {

namespace {

constexpr auto kIfaceTTL = std::chrono::seconds(20);
constexpr auto kDNSTTL = std::chrono::hours(1);
constexpr auto kDiscoveryLimit = std::chrono::seconds(60);

}  // namespace

std::shared_ptr<dhcpClient> newDHCPClient(const std::string& iface_name) {
  return std::make_shared<dhcpClient>(iface_name);
}

std::string dhcpClient::Address() const {
  std::lock_guard lk(lock_);
  std::string out;
  for (const auto& c : clients_) out += (out.empty() ? "" : ",") + c->Address();
  return out;
}

void dhcpClient::ResetConnection() {
  std::vector<dnsClientPtr> clients;
  {
    std::lock_guard lk(lock_);
    // Copied so that the clients are reset without lock_ held.
    clients = clients_;
  }
  for (const auto& c : clients) c->ResetConnection();
}

Task<Result<MsgPtr>> dhcpClient::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  auto clients = co_await resolve(ctx);
  if (!clients) co_return Fail(clients.error());
  auto result = co_await batchExchange(tasks_, std::move(ctx), *clients, std::move(m));
  co_return std::move(result.answer);
}

Error dhcpClient::invalidate(bool& discover) {
  const TimePoint now = Clock::now();
  if (now < ifaceInvalidate_) return {};
  // Moved on before the lookup, so a failing interface too is looked at only once per 20 s.
  ifaceInvalidate_ = now + kIfaceTTL;
  auto in = component::dhcp::FindInterface(ifaceName_);
  if (!in) return in.error();
  auto addr = in->PickIPv4Addr(netip::Addr());
  if (!addr) return addr.error();
  if (now >= dnsInvalidate_ || *addr != ifaceAddr_) {
    dnsInvalidate_ = now + kDNSTTL;
    ifaceAddr_ = *addr;
    // A discovery still running is not joined by a second one.
    discover = !done_;
  }
  return {};
}

Task<Result<std::vector<dnsClientPtr>>> dhcpClient::resolve(ContextPtr ctx) {
  {
    std::lock_guard lk(lock_);
    bool discover = false;
    if (Error err = invalidate(discover)) err_ = err;
    if (discover) {
      done_ = std::make_shared<Event>();
      if (!tasks_.Spawn(Discover(shared_from_this(), done_), "dhcp discovery")) {
        // Without a task nobody would ever set the event, so it is dropped and err_ ends the loop
        // below.
        done_->Set();
        done_.reset();
        err_ = errors::Canceled();
      }
    }
  }
  for (;;) {
    std::shared_ptr<Event> done;
    {
      std::lock_guard lk(lock_);
      if (err_) co_return Fail(err_);
      if (!clients_.empty()) co_return clients_;
      // The local copy keeps the event alive after Discover has reset done_.
      done = done_;
    }
    // No error, no server and nothing running: the last discovery ended with an empty list.
    if (!done) co_return Fail(component::dhcp::ErrNotFound());
    if (!co_await done->Wait(kNoDeadline, ctx.get())) co_return Fail(ctx->Err());
  }
}

Task<void> dhcpClient::Discover(std::shared_ptr<dhcpClient> self, std::shared_ptr<Event> done) {
  // Runs under the group's context, not a question's, so a caller that gives up does not end the
  // discovery for the others.
  auto [ctx, cancel] = Context::WithTimeout(self->tasks_.Ctx(), kDiscoveryLimit);
  auto ips = co_await component::dhcp::ResolveDNSFromDHCP(ctx, self->ifaceName_);
  cancel();
  std::vector<dnsClientPtr> clients;
  Error err;
  if (ips) {
    // Each server is asked over UDP on port 53 through the interface it was
    // learnt on: the interface name as the entry's proxy name makes the DNS
    // dialer bind to it.
    std::vector<NameServer> servers;
    for (const auto& ip : *ips) {
      servers.push_back(NameServer{.Addr = netip::AddrPort(ip, 53).String(), .ProxyName = self->ifaceName_});
    }
    clients = transform(servers, nullptr);
    log::Debugln("[DNS] %s: DHCP gave the nameservers %v", self->ifaceName_, *ips);
  } else {
    err = ips.error();
    log::Debugln("[DNS] %s: DHCP discovery failed: %v", self->ifaceName_, err);
  }
  {
    std::lock_guard lk(self->lock_);
    self->done_.reset();
    self->clients_ = std::move(clients);
    self->err_ = err;
  }
  done->Set();
}

}  // namespace harlix::dns
