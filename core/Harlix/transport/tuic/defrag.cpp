/*
 * Rebuilds a datagram from its fragments. Each packet id has a bag in bags_ with one slot per
 * fragment, and order_ lists the same ids by last feed, so old bags are found at its front. The
 * two change together under mu_, and each bag stores its own place in the list.
 */
#include "Harlix/transport/tuic/defrag.h"

#include "Harlix/common/runtime/time_source.h"

namespace harlix::transport::tuic {

std::optional<Packet> Defragger::Feed(Packet p) {
  if (p.frag_total <= 1) return p;
  if (p.frag_id >= p.frag_total) return std::nullopt;
  const TimePoint now = RuntimeNow();
  std::lock_guard lk(mu_);
  auto it = bags_.find(p.pkt_id);
  // An id seen again after expiry is a new datagram, so its old fragments must not mix in.
  if (it != bags_.end() && now - it->second.last_use > kExpiry) {
    order_.erase(it->second.order);
    bags_.erase(it);
    it = bags_.end();
  }
  if (it == bags_.end()) {
    // Expired bags go first, then the least recently fed one.
    while (!order_.empty()) {
      auto& oldest = bags_.at(order_.front());
      // With 64 live bags one is dropped, which leaves 63 and ends the loop.
      if (bags_.size() < kMaxPending && now - oldest.last_use <= kExpiry) break;
      bags_.erase(order_.front());
      order_.pop_front();
    }
    it = bags_.emplace(p.pkt_id, Bag{}).first;
    it->second.order = order_.insert(order_.end(), p.pkt_id);
  } else {
    order_.splice(order_.end(), order_, it->second.order);
  }
  Bag& bag = it->second;
  bag.last_use = now;
  // Sizes a new bag, and restarts one whose id returns with another total.
  if (bag.frags.size() != p.frag_total) {
    bag.frags.assign(p.frag_total, std::nullopt);
    bag.count = 0;
  }
  auto& slot = bag.frags[p.frag_id];
  // The first copy stays, though a duplicate still renews the bag's time.
  if (slot) return std::nullopt;
  slot = std::move(p);
  if (++bag.count < bag.frags.size()) return std::nullopt;
  size_t size = 0;
  for (const auto& f : bag.frags) size += f->data.size();
  if (size > 65535) {
    // No UDP datagram is that long.
    order_.erase(bag.order);
    bags_.erase(it);
    return std::nullopt;
  }
  // Fragment 0 supplies the address; only data is taken from the others.
  Packet whole = std::move(*bag.frags[0]);
  for (size_t i = 1; i < bag.frags.size(); ++i) {
    whole.data.insert(whole.data.end(), bag.frags[i]->data.begin(), bag.frags[i]->data.end());
  }
  whole.frag_total = 1;
  whole.frag_id = 0;
  order_.erase(bag.order);
  bags_.erase(it);
  return whole;
}

size_t Defragger::Pending() {
  std::lock_guard lk(mu_);
  return bags_.size();
}

}  // namespace harlix::transport::tuic
