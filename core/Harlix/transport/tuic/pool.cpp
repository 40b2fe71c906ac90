/*
 * Spreads requests over shared clients, with one locked list for TCP and one for UDP. A request
 * first goes to the least loaded client; if that reports too many open streams, it is tried once
 * more on a client with room. Idle clients are closed only while another request is picking one,
 * as no timer runs here.
 */
#include "Harlix/transport/tuic/pool.h"

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/log/log.h"

namespace harlix::transport::tuic {

PoolClient::PoolClient(ClientOptionPtr option, DialFunc dial) : option_(std::move(option)), dial_(std::move(dial)) {
  log::Debugln("New TuicV%d PoolClient at %p", option_->ver, static_cast<const void*>(this));
}

PoolClient::~PoolClient() { log::Debugln("Close Tuic PoolClient at %p", static_cast<const void*>(this)); }

ClientPtr PoolClient::NewClientLocked(List& list, bool udp, TimePoint now) {
  auto c = std::make_shared<Client>(option_, udp, dial_);
  c->SetLastVisited(now);
  list.clients.push_front(c);
  return c;
}

// Search and creation share one lock, so a request that waited for it finds the client just added
// at the front.
ClientPtr PoolClient::ClientWithRoom(bool udp) {
  List& list = udp ? udp_ : tcp_;
  const TimePoint now = RuntimeNow();
  std::lock_guard lk(list.mu);
  for (const auto& c : list.clients) {
    // With a limit of 100, a client with 98 open streams is taken and one with 99 is not.
    if (c->OpenStreams() + 1 < option_->max_open_streams) {
      c->SetLastVisited(now);
      return c;
    }
  }
  return NewClientLocked(list, udp, now);
}

ClientPtr PoolClient::GetClient(bool udp) {
  List& list = udp ? udp_ : tcp_;
  const TimePoint now = RuntimeNow();
  ClientPtr chosen;
  std::lock_guard lk(list.mu);
  for (const auto& c : list.clients) {
    // The strict comparison leaves ties to the newest client.
    if (!chosen || c->OpenStreams() < chosen->OpenStreams()) chosen = c;
  }
  for (auto it = list.clients.begin(); it != list.clients.end();) {
    // The chosen client is exempt however long it was idle, since it is about to be used.
    if (*it != chosen && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > kIdleRetire) {
      (*it)->Close();
      it = list.clients.erase(it);
    } else {
      ++it;
    }
  }
  if (!chosen) return NewClientLocked(list, udp, now);
  chosen->SetLastVisited(now);
  return chosen;
}

Task<Result<net::NetConnPtr>> PoolClient::DialContext(ContextPtr ctx, const constant::Metadata& metadata) {
  auto r = co_await GetClient(false)->DialContext(ctx, metadata);
  // Other errors go straight back to the caller. No list lock is held across the wait, and the
  // returned pointer keeps the client alive until the call ends.
  if (!r && r.error() == ErrTooManyOpenStreams()) r = co_await ClientWithRoom(false)->DialContext(ctx, metadata);
  co_return r;
}

Task<Result<net::packet::EnhancePacketConnPtr>> PoolClient::ListenPacket(ContextPtr ctx) {
  auto r = co_await GetClient(true)->ListenPacket(ctx);
  if (!r && r.error() == ErrTooManyOpenStreams()) r = co_await ClientWithRoom(true)->ListenPacket(ctx);
  co_return r;
}

std::list<ClientPtr> PoolClient::Clients(bool udp) {
  List& list = udp ? udp_ : tcp_;
  std::lock_guard lk(list.mu);
  // The copy is made under the lock, and its pointers keep clients alive even if the pool retires
  // them.
  return list.clients;
}

}  // namespace harlix::transport::tuic
