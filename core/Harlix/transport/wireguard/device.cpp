/*
 * Runs the WireGuard protocol for one local key as a state machine that owns no socket, thread or
 * timer. Send seals an IP packet for the peer its destination routes to, or stages it and starts a
 * handshake; Receive sorts wire messages by size and type and opens them; Tick must be called
 * regularly to drive retries, keep-alives and expiry. The public calls lock mu_, and these three
 * collect their output in a Pending that is flushed after unlocking, so callbacks may call back
 * in. They do nothing until IpcSet has given a private key. indices_ leads from a local index to
 * its peer by raw pointer, so entries must go when the peer does.
 */
#include "Harlix/transport/wireguard/device.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstring>
#include <deque>

#include "Harlix/common/errors/format.h"

namespace harlix::transport::wireguard {
namespace {

// Limit per peer for packets waiting for a session.
constexpr size_t kMaxStaged = 128;
constexpr size_t kPadding = 16;

Error UapiError(std::string_view what, std::string_view line) {
  return Errorf("invalid UAPI %s: %s", std::string(what), std::string(line));
}

// The whole text must be a number in range: an empty value, "12x", "+5" and one that overflows all
// give nullopt.
std::optional<long long> ParseInt(std::string_view v, long long lo, long long hi) {
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

// A sliding window of the last 2048 counters seen.
class ReplayWindow {
 public:
  // The bits form a ring: counter c uses bit c % 2048, so a slot must be cleared before a newer
  // counter takes it over.
  static constexpr std::uint64_t kSize = 2048;
  // Accepts a counter at most once, and none too far behind the newest.
  bool Accept(std::uint64_t c) {
    if (c >= kRejectAfterMessages) return false;
    if (!any_ || c > greatest_) {
      // Counters skipped on the way to c have not been seen, so their slots lose what older
      // counters left there. With 10 as the newest and 13 arriving, 11 and 12 are cleared and 13
      // is set.
      std::uint64_t from = any_ ? greatest_ + 1 : 0;
      // The jump passes the whole ring, so no old bit is still valid.
      if (c - from >= kSize) {
        bits_.reset();
      } else {
        for (std::uint64_t i = from; i < c; ++i) bits_.reset(i % kSize);
      }
      bits_.set(c % kSize);
      greatest_ = c;
      any_ = true;
      return true;
    }
    // With 3000 as the newest, 953 is still judged by its bit (2047 behind), while 952 is refused.
    if (greatest_ - c >= kSize) return false;
    // A late counter is welcome once; a set bit means it was already accepted.
    if (bits_.test(c % kSize)) return false;
    bits_.set(c % kSize);
    return true;
  }

 private:
  std::bitset<kSize> bits_;
  std::uint64_t greatest_ = 0;
  bool any_ = false;
};

// The source address of an IP packet and its length as its header says;
// none for anything that is not a whole IPv4 or IPv6 packet.
struct IpInfo {
  // Outgoing packets are routed by dst, incoming ones are checked by src.
  netip::Addr src, dst;
  size_t length = 0;
};
std::optional<IpInfo> ReadIp(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  IpInfo info;
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20) return std::nullopt;
    // The IPv4 length field includes the header. The IPv6 one does not, so 40 is added there.
    info.length = size_t(p[2]) << 8 | p[3];
    std::array<std::uint8_t, 4> s, d;
    std::memcpy(s.data(), p.data() + 12, 4);
    std::memcpy(d.data(), p.data() + 16, 4);
    info.src = netip::Addr::From4(s);
    info.dst = netip::Addr::From4(d);
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return std::nullopt;
    info.length = 40 + (size_t(p[4]) << 8 | p[5]);
    std::array<std::uint8_t, 16> s, d;
    std::memcpy(s.data(), p.data() + 8, 16);
    std::memcpy(d.data(), p.data() + 24, 16);
    info.src = netip::Addr::From16(s);
    info.dst = netip::Addr::From16(d);
  } else {
    return std::nullopt;
  }
  // The packet may be longer than its header says, because transport messages are padded: 21 bytes
  // arrive as 32 with length 21. It may not be shorter.
  if (info.length > p.size() || info.length == 0) return std::nullopt;
  return info;
}

}  // namespace

struct Device::Keypair {
  SessionKeys keys;
  // The local index is the one the peer writes in messages to this side; the remote index is the
  // one this side writes in messages to the peer.
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Clock::time_point created;
  bool initiator = false;
  // The next counter, which is also the nonce, so a value must not be used twice with one key.
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
};

// Peers live behind unique_ptr, so the raw pointers in indices_ stay valid while peers_ grows.
struct Device::Peer {
  Key public_key{};
  Key psk{};
  Key mac1_key{};
  Key cookie_key{};
  std::optional<netip::AddrPort> endpoint;
  std::vector<netip::Prefix> allowed;
  int keepalive = 0;

  // The handshake this side started and waits to see answered.
  HandshakeState hs{};
  bool hs_in_flight = false;
  Clock::time_point hs_sent{};
  // Start of a whole series of tries, while hs_sent is the latest try. The first decides when to
  // give up, the second when to resend.
  Clock::time_point hs_attempt_start{};
  // The newest initiation stamp accepted from this peer.
  std::array<std::uint8_t, kTimestampLen> last_timestamp{};
  std::optional<Clock::time_point> last_handshake;

  // Kept because a cookie reply is bound to the mac1 of the message it answers and cannot be
  // opened without it.
  Mac16 last_mac1{};
  bool have_mac1 = false;
  Mac16 cookie{};
  std::optional<Clock::time_point> cookie_time;

  // `current` is used for sending. `previous` still opens messages that were under way when the
  // keys changed. `next` is a session this side answered and the peer has not yet confirmed.
  std::shared_ptr<Keypair> current, previous, next;
  std::deque<std::vector<std::uint8_t>> staged;

  std::optional<Clock::time_point> sent_unanswered;   // data sent, nothing heard since
  std::optional<Clock::time_point> received_unacked;  // data heard, nothing sent since
  // Handshake messages count too, not only data.
  Clock::time_point last_sent{};
  std::uint64_t rx_bytes = 0, tx_bytes = 0;
};

// What a call produced, handed to the callbacks once the lock is released.
struct Device::Pending {
  std::vector<std::pair<std::vector<std::uint8_t>, netip::AddrPort>> messages;
  std::vector<std::vector<std::uint8_t>> packets;
};

Device::Device(DeviceCallbacks callbacks, bool amnezia) : cb_(std::move(callbacks)), amnezia_(amnezia) {}
Device::~Device() = default;

Clock::time_point Device::Now() const { return cb_.now ? cb_.now() : Clock::now(); }

void Device::Log(bool error, const std::string& text) const {
  if (cb_.log) cb_.log(error, text);
}

// Maps the protocol's types 1 to 4 to entries 0 to 3 of the configured values. Messages carry the
// mapped value on the wire, but the handshake functions are given the plain one.
std::uint32_t Device::TypeOf(std::uint32_t type) const { return awg_.h[type - 1]; }

// Call it without holding mu_. The messages are moved out, so a Pending can be flushed once.
void Device::Flush(Pending& out) {
  if (cb_.send) {
    for (auto& [msg, ep] : out.messages) cb_.send(std::move(msg), ep);
  }
  if (cb_.deliver) {
    for (auto& p : out.packets) cb_.deliver(p);
  }
}

Device::Peer* Device::FindPeer(const Key& public_key) const {
  for (auto& p : peers_) {
    if (p->public_key == public_key) return p.get();
  }
  return nullptr;
}

Device::Peer* Device::RoutePeer(std::span<const std::uint8_t> packet) const {
  auto ip = ReadIp(packet);
  if (!ip) return nullptr;
  Peer* best = nullptr;
  int best_bits = -1;
  for (auto& p : peers_) {
    for (const auto& prefix : p->allowed) {
      if (prefix.bits() > best_bits && prefix.Contains(ip->dst)) {
        best = p.get();
        best_bits = prefix.bits();
      }
    }
  }
  return best;
}

// Draws random numbers until one is not in use. The caller has to register it in indices_, since
// that is where uses are looked up.
std::uint32_t Device::NewIndex() {
  for (;;) {
    std::uint32_t idx = 0;
    RandomBytes({reinterpret_cast<std::uint8_t*>(&idx), sizeof idx});
    bool used = std::any_of(indices_.begin(), indices_.end(), [&](auto& e) { return e.first == idx; });
    if (!used) return idx;
  }
}

void Device::DropIndex(std::uint32_t index) {
  std::erase_if(indices_, [&](auto& e) { return e.first == index; });
}

// Without an endpoint the message is lost but the caller's state moves on as if it had been sent;
// for an initiation, the retry timer then tries again.
void Device::Emit(Peer& p, std::vector<std::uint8_t> msg, Pending& out) {
  if (!p.endpoint) {
    Log(false, "peer has no endpoint; message dropped");
    return;
  }
  out.messages.emplace_back(std::move(msg), *p.endpoint);
}

// Has to be the last change to a handshake message. The final 32 bytes are mac1 and mac2: mac1
// covers everything before it, mac2 covers mac1 as well. In a 148 byte initiation they start at
// 116 and 132.
void Device::AddMacs(Peer& p, std::span<std::uint8_t> msg) {
  const size_t mac1_at = msg.size() - 32;
  Mac16 mac1 = Mac(p.mac1_key, msg.first(mac1_at));
  std::memcpy(msg.data() + mac1_at, mac1.data(), 16);
  p.last_mac1 = mac1;
  p.have_mac1 = true;
  // mac2 stays zero unless a cookie from the peer is still fresh.
  Mac16 mac2{};
  if (p.cookie_time && Now() - *p.cookie_time < kCookieLifetime) mac2 = Mac(p.cookie, msg.first(mac1_at + 16));
  std::memcpy(msg.data() + mac1_at + 16, mac2.data(), 16);
}

void Device::SendInitiation(Peer& p, Clock::time_point now, Pending& out) {
  // A retry gets a new index, so a late response to the earlier try no longer finds this peer.
  if (p.hs_in_flight) DropIndex(p.hs.local_index);
  std::array<std::uint8_t, kInitiationSize> msg;
  std::uint32_t index = NewIndex();
  // One stamp serves all peers and is derived from the last one used. A receiver ignores an
  // initiation whose stamp is not newer than the one it knows.
  last_timestamp_ = NextTimestamp(last_timestamp_);
  if (!CreateInitiation(identity_, p.public_key, last_timestamp_, index, msg, p.hs)) {
    Log(true, "failed to create initiation message");
    return;
  }
  indices_.emplace_back(index, &p);
  p.hs_in_flight = true;
  p.hs_sent = now;
  // The wire type must be in place before AddMacs, because mac1 covers it.
  Store32(msg.data(), TypeOf(kTypeInitiation));
  AddMacs(p, msg);
  // Junk messages go out ahead of the initiation. With jmin 40 and jmax 70 the remainder is 0 to
  // 30 and the size 40 to 70; a jmax below jmin gives jmin for each.
  for (int i = 0; i < awg_.jc; ++i) {
    int span = std::max(0, awg_.jmax - awg_.jmin);
    std::uint32_t r = 0;
    RandomBytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
    std::vector<std::uint8_t> junk(static_cast<size_t>(awg_.jmin + (span ? int(r % (span + 1)) : 0)));
    RandomBytes(junk);
    Emit(p, std::move(junk), out);
  }
  // The s1 random bytes in front hide nothing from the peer: it knows s1 and finds the message by
  // total size.
  std::vector<std::uint8_t> wire(static_cast<size_t>(awg_.s1) + msg.size());
  RandomBytes(std::span(wire).first(static_cast<size_t>(awg_.s1)));
  std::memcpy(wire.data() + awg_.s1, msg.data(), msg.size());
  Log(false, "sending handshake initiation");
  Emit(p, std::move(wire), out);
  p.last_sent = now;
}

void Device::BeginHandshake(Peer& p, Clock::time_point now, Pending& out) {
  // At most one initiation per retransmission interval; the timer resends.
  if (p.hs_in_flight && now - p.hs_sent < kRekeyTimeout) return;
  // Only a new series sets the start. Tick resends through SendInitiation directly, so retries do
  // not push back the moment of giving up.
  if (!p.hs_in_flight) p.hs_attempt_start = now;
  SendInitiation(p, now, out);
}

namespace {
bool Usable(const std::shared_ptr<Device::Keypair>& kp, Clock::time_point now);
}

// The caller must have checked that `current` is Usable; it is dereferenced without a test.
void Device::SendTransport(Peer& p, std::span<const std::uint8_t> packet, Clock::time_point now, Pending& out) {
  Keypair& kp = *p.current;
  // Rounds up to a multiple of 16: 1 gives 16, 16 stays 16, and 0 stays 0, so a keep-alive remains
  // empty.
  size_t padded = (packet.size() + kPadding - 1) / kPadding * kPadding;
  std::vector<std::uint8_t> plain(packet.begin(), packet.end());
  plain.resize(padded, 0);
  std::vector<std::uint8_t> msg(kTransportHeaderSize + padded + kTagLen);
  Store32(msg.data(), TypeOf(kTypeTransport));
  Store32(msg.data() + 4, kp.remote_index);
  // The same number goes into the header and into the nonce, since the peer rebuilds the nonce
  // from the header.
  std::uint64_t counter = kp.send_counter++;
  Store64(msg.data() + 8, counter);
  Seal(kp.keys.send, counter, plain, {}, msg.data() + kTransportHeaderSize);
  p.tx_bytes += msg.size();
  Emit(p, std::move(msg), out);
  p.last_sent = now;
  // Whatever is sent tells the peer its data arrived, so the pending keep-alive is not needed.
  p.received_unacked.reset();
  // Only real data expects an answer. The first unanswered packet sets the time, so steady sending
  // does not keep moving the deadline.
  if (!packet.empty() && !p.sent_unanswered) p.sent_unanswered = now;
  // The initiator of a session renews it before it grows old or worn.
  if ((kp.initiator && now - kp.created >= kRekeyAfterTime) || kp.send_counter >= kRekeyAfterMessages)
    BeginHandshake(p, now, out);
}

// Without a usable session a handshake starts instead. Once it completes, Installed sends the
// keep-alive if no packet is waiting.
void Device::SendKeepalive(Peer& p, Clock::time_point now, Pending& out) {
  if (Usable(p.current, now)) {
    SendTransport(p, {}, now, out);
  } else {
    BeginHandshake(p, now, out);
  }
}

namespace {
// False for a missing keypair, one that is too old, or one whose counter is used up.
bool Usable(const std::shared_ptr<Device::Keypair>& kp, Clock::time_point now) {
  return kp && now - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
}
}  // namespace

// A packet that is not whole IP, or that no peer's allowed prefixes cover, is dropped without an
// error.
void Device::Send(std::span<const std::uint8_t> packet) {
  Pending out;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !has_key_) return;
    Peer* p = RoutePeer(packet);
    if (!p) return;
    Clock::time_point now = Now();
    if (Usable(p->current, now)) {
      SendTransport(*p, packet, now, out);
    } else {
      // When full, the oldest packet gives way: the 129th pushes out the first.
      if (p->staged.size() >= kMaxStaged) p->staged.pop_front();
      p->staged.emplace_back(packet.begin(), packet.end());
      BeginHandshake(*p, now, out);
    }
  }
  Flush(out);
}

void Device::Receive(std::span<const std::uint8_t> message, const netip::AddrPort& from) {
  Pending out;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !has_key_) return;
    Clock::time_point now = Now();
    const size_t n = message.size();
    // The exact size is compared first, so the type is read only where the message is known to
    // have those bytes.
    auto is = [&](std::uint32_t type, size_t prefix, size_t size) {
      return n == prefix + size && Load32(message.data() + prefix) == TypeOf(type);
    };
    // Transport messages vary in length, so they have a minimum and no prefix, while the handshake
    // messages below must match in size exactly.
    if (n >= kTransportMinSize && Load32(message.data()) == TypeOf(kTypeTransport)) {
      OnTransport(message, from, now, out);
    } else if (n >= 4 && is(kTypeInitiation, size_t(awg_.s1), kInitiationSize)) {
      // The padding is cut off here, so the handlers see a message of the standard size.
      OnInitiation(message.subspan(awg_.s1), from, now, out);
    } else if (n >= 4 && is(kTypeResponse, size_t(awg_.s2), kResponseSize)) {
      OnResponse(message.subspan(awg_.s2), from, now, out);
    } else if (n >= 4 && is(kTypeCookieReply, 0, kCookieReplySize)) {
      OnCookieReply(message);
    }
  }
  Flush(out);
}

void Device::OnInitiation(std::span<const std::uint8_t> msg, const netip::AddrPort& from, Clock::time_point now,
                          Pending& out) {
  // mac1 is keyed with this side's own public key and is checked before the costly key agreement.
  // It covers the wire type, so the check must come before the type is put back to the plain one.
  Mac16 mac1 = Mac(mac1_key_, msg.first(kInitiationSize - 32));
  if (std::memcmp(mac1.data(), msg.data() + kInitiationSize - 32, 16) != 0) return;
  std::array<std::uint8_t, kInitiationSize> plain;
  std::memcpy(plain.data(), msg.data(), plain.size());
  Store32(plain.data(), kTypeInitiation);
  auto in = ConsumeInitiation(identity_, plain);
  if (!in) return;
  Peer* p = FindPeer(in->initiator_static);
  // A key that was not configured gets no answer at all.
  if (!p) return;
  // A replayed or older initiation is ignored.
  if (std::memcmp(in->timestamp.data(), p->last_timestamp.data(), kTimestampLen) <= 0) return;
  // The stamp is stored before the response is made, so the same message is not taken up again
  // even if that fails. TAI64N stamps are big-endian, which is why comparing bytes compares time.
  p->last_timestamp = in->timestamp;
  std::array<std::uint8_t, kResponseSize> resp;
  std::uint32_t index = NewIndex();
  auto keys = CreateResponse(in->state, in->initiator_static, p->psk, index, resp);
  if (!keys) return;
  auto kp = std::make_shared<Keypair>();
  kp->keys = *keys;
  kp->local_index = index;
  kp->remote_index = in->state.remote_index;
  kp->created = now;
  kp->initiator = false;
  // A peer has at most one unconfirmed session; a newer initiation replaces it and frees its
  // index.
  if (p->next) DropIndex(p->next->local_index);
  // Not yet `current`: this side keeps sending with the old session until a message under the new
  // keys shows that the initiator has them.
  p->next = kp;
  indices_.emplace_back(index, p);
  // The address is learned only after the initiation has been opened and found to be new.
  p->endpoint = from;
  Store32(resp.data(), TypeOf(kTypeResponse));
  AddMacs(*p, resp);
  std::vector<std::uint8_t> wire(static_cast<size_t>(awg_.s2) + resp.size());
  RandomBytes(std::span(wire).first(static_cast<size_t>(awg_.s2)));
  std::memcpy(wire.data() + awg_.s2, resp.data(), resp.size());
  Log(false, "received handshake initiation; sending response");
  Emit(*p, std::move(wire), out);
  p->last_sent = now;
}

// Shifts current to previous and the new keypair to current; what was in previous loses its index
// and is gone. `next` is left to the caller.
void Device::Installed(Peer& p, std::shared_ptr<Keypair> kp, Clock::time_point now, Pending& out) {
  if (p.previous) DropIndex(p.previous->local_index);
  p.previous = std::move(p.current);
  p.current = std::move(kp);
  p.last_handshake = now;
  p.sent_unanswered.reset();
  if (p.current->initiator) {
    // The initiator confirms the session with its first message: the staged
    // packets, else a keep-alive.
    if (p.staged.empty()) {
      // The responder has no such duty, as it gets here through the initiator's first message.
      SendTransport(p, {}, now, out);
    }
  }
  while (!p.staged.empty() && Usable(p.current, now)) {
    // The packet is read in place from the queue, so it is popped only afterwards. Usable is asked
    // again for each one, since every send uses up a counter.
    SendTransport(p, p.staged.front(), now, out);
    p.staged.pop_front();
  }
}

void Device::OnResponse(std::span<const std::uint8_t> msg, const netip::AddrPort& from, Clock::time_point now,
                        Pending& out) {
  Mac16 mac1 = Mac(mac1_key_, msg.first(kResponseSize - 32));
  if (std::memcmp(mac1.data(), msg.data() + kResponseSize - 32, 16) != 0) return;
  std::uint32_t receiver = Load32(msg.data() + 8);
  auto it = std::find_if(indices_.begin(), indices_.end(), [&](auto& e) { return e.first == receiver; });
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  // indices_ also holds the indices of sessions, so one that is found must still belong to the
  // handshake under way.
  if (!p.hs_in_flight || p.hs.local_index != receiver) return;
  std::array<std::uint8_t, kResponseSize> plain;
  std::memcpy(plain.data(), msg.data(), plain.size());
  Store32(plain.data(), kTypeResponse);
  auto keys = ConsumeResponse(identity_, p.psk, p.hs, plain);
  // A response that does not open leaves the handshake waiting, so the right one can still
  // complete it.
  if (!keys) return;
  auto kp = std::make_shared<Keypair>();
  kp->keys = *keys;
  // The index stays registered and passes from the handshake to the session, which is why
  // DropIndex is not called.
  kp->local_index = receiver;
  kp->remote_index = p.hs.remote_index;
  kp->created = now;
  kp->initiator = true;
  p.hs_in_flight = false;
  // Wipes the handshake's secrets. The remote index has to be copied out before this.
  p.hs = HandshakeState{};
  p.endpoint = from;
  Log(false, "received handshake response");
  Installed(p, std::move(kp), now, out);
}

void Device::OnCookieReply(std::span<const std::uint8_t> msg) {
  std::uint32_t receiver = Load32(msg.data() + 4);
  auto it = std::find_if(indices_.begin(), indices_.end(), [&](auto& e) { return e.first == receiver; });
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  if (!p.have_mac1) return;
  Mac16 cookie;
  // The message holds a 24 byte nonce at 8 and, at 32, the cookie of 16 bytes with its tag. It
  // opens only with the mac1 sent last.
  if (!XOpen(p.cookie_key, msg.subspan(8, 24), msg.subspan(32, 32), p.last_mac1, cookie.data())) return;
  p.cookie = cookie;
  // Nothing is resent here; the cookie goes into the mac2 of the next handshake message while it
  // is fresh.
  p.cookie_time = Now();
  Log(false, "received cookie reply");
}

void Device::OnTransport(std::span<const std::uint8_t> msg, const netip::AddrPort& from, Clock::time_point now,
                         Pending& out) {
  std::uint32_t receiver = Load32(msg.data() + 4);
  auto it = std::find_if(indices_.begin(), indices_.end(), [&](auto& e) { return e.first == receiver; });
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  std::shared_ptr<Keypair> kp;
  // An index may also belong to a handshake still waiting for its response. No slot matches then,
  // and the message is dropped.
  for (auto* c : {&p.current, &p.next, &p.previous}) {
    if (*c && (*c)->local_index == receiver) kp = *c;
  }
  if (!kp || now - kp->created >= kRejectAfterTime) return;
  std::uint64_t counter = Load64(msg.data() + 8);
  auto body = msg.subspan(kTransportHeaderSize);
  // Relies on the minimum size checked in Receive: a body shorter than the tag would make this
  // subtraction wrap.
  std::vector<std::uint8_t> plain(body.size() - kTagLen);
  if (!Open(kp->keys.recv, counter, body, {}, plain.data())) return;
  // Asked only after the message has opened, so a forged counter cannot move the window and shut
  // out genuine messages.
  if (!kp->replay.Accept(counter)) return;
  // The peer's address follows it when it moves, but only on authenticated messages.
  p.endpoint = from;
  p.rx_bytes += msg.size();
  p.sent_unanswered.reset();
  if (kp == p.next) {
    // The initiator's first message confirms the session this side answered.
    p.next.reset();
    Installed(p, kp, now, out);
  }
  // With the protocol's usual 180, 10 and 5 seconds this applies from 165 seconds on, which leaves
  // time for a new handshake before the keys are refused.
  if (kp->initiator && now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout && !p.hs_in_flight)
    BeginHandshake(p, now, out);
  if (plain.empty()) return;  // keep-alive
  // Set for data only. If keep-alives counted, two idle peers would go on answering each other's.
  if (!p.received_unacked) p.received_unacked = now;
  auto ip = ReadIp(plain);
  if (!ip) return;
  // The prefixes that route packets to a peer also limit which sources it may use. The timers
  // above are updated even if the packet is then dropped.
  bool allowed = std::any_of(p.allowed.begin(), p.allowed.end(), [&](auto& pr) { return pr.Contains(ip->src); });
  if (!allowed) return;
  // Cuts off the padding, so the receiver of the packet gets the length its IP header states.
  plain.resize(ip->length);
  out.packets.push_back(std::move(plain));
}

void Device::Tick() {
  Pending out;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !has_key_) return;
    Clock::time_point now = Now();
    for (auto& pp : peers_) {
      Peer& p = *pp;
      if (p.hs_in_flight && now - p.hs_sent >= kRekeyTimeout) {
        // After this the peer rests until a packet or one of the timers starts a new series.
        if (now - p.hs_attempt_start >= kRekeyAttemptTime) {
          Log(false, "handshake did not complete; giving up");
          DropIndex(p.hs.local_index);
          p.hs_in_flight = false;
          // The waiting packets are dropped rather than sent much later.
          p.staged.clear();
          p.sent_unanswered.reset();
        } else {
          Log(false, "handshake did not complete; retrying");
          SendInitiation(p, now, out);
        }
      }
      if (p.sent_unanswered && now - *p.sent_unanswered >= kKeepaliveTimeout + kRekeyTimeout) {
        Log(false, "no reply to sent data; starting a new handshake");
        // Cleared so that later ticks do not fire again for the same silence; the next data packet
        // sets it anew.
        p.sent_unanswered.reset();
        BeginHandshake(p, now, out);
      }
      if (p.received_unacked && now - *p.received_unacked >= kKeepaliveTimeout) {
        // Cleared by hand because SendKeepalive may only start a handshake, which does not reset
        // it.
        p.received_unacked.reset();
        SendKeepalive(p, now, out);
      }
      // Also brings up a session on an idle peer, as a keep-alive without usable keys starts a
      // handshake.
      if (p.keepalive > 0 && now - p.last_sent >= std::chrono::seconds(p.keepalive)) SendKeepalive(p, now, out);
      // Keys that outlived three rejection periods are forgotten.
      if (p.current && now - p.current->created >= 3 * kRejectAfterTime) {
        for (auto* c : {&p.current, &p.next, &p.previous}) {
          if (*c) DropIndex((*c)->local_index);
          c->reset();
        }
      }
    }
  }
  Flush(out);
}

void Device::Close() {
  std::lock_guard lk(mu_);
  // Final: Send, Receive and Tick then return at once and IpcSet reports that the device is
  // closed.
  closed_ = true;
  peers_.clear();
  indices_.clear();
}

// nullopt means either an unknown peer or one that has not completed a handshake.
std::optional<Clock::time_point> Device::LastHandshake(const Key& peer) const {
  std::lock_guard lk(mu_);
  Peer* p = FindPeer(peer);
  if (!p) return std::nullopt;
  return p->last_handshake;
}

void Device::RemovePeer(const Key& public_key) {
  // The index entries go first, because this test reads the peer through their pointers.
  std::erase_if(indices_, [&](auto& e) { return e.second->public_key == public_key; });
  std::erase_if(peers_, [&](auto& p) { return p->public_key == public_key; });
}

Error Device::SetDeviceKey(std::string_view key, std::string_view value, std::string_view line) {
  if (key == "private_key") {
    auto k = KeyFromHex(value);
    if (!k) return UapiError("private key", line);
    // The public key, mac1 key and cookie key all derive from the private key and must be replaced
    // together with it.
    identity_.private_key = *k;
    identity_.public_key = PublicKey(*k);
    mac1_key_ = Mac1Key(identity_.public_key);
    cookie_key_ = CookieKey(identity_.public_key);
    has_key_ = true;
    return Error();
  }
  if (key == "listen_port" || key == "fwmark") {
    // Checked but not stored, since the device has no socket of its own.
    if (!ParseInt(value, 0, key == "fwmark" ? 0xffffffffLL : 65535)) return UapiError(key, line);
    return Error();
  }
  if (key == "replace_peers") {
    if (value != "true") return UapiError(key, line);
    peers_.clear();
    // Must go along with the peers, because its entries point at them.
    indices_.clear();
    return Error();
  }
  // Without amnezia these names end in the unknown key error below.
  if (amnezia_) {
    static constexpr std::string_view kInts[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4"};
    static constexpr std::string_view kTypes[] = {"h1", "h2", "h3", "h4"};
    static constexpr std::string_view kTexts[] = {"i1", "i2", "i3", "i4", "i5", "j1", "j2", "j3", "itime"};
    if (auto it = std::find(std::begin(kInts), std::end(kInts), key); it != std::end(kInts)) {
      auto v = ParseInt(value, 0, 65535);
      if (!v) return UapiError(key, line);
      // Runs parallel to kInts, so the two must keep the same order. A null slot marks a setting
      // that is known but not supported.
      int* slots[] = {&awg_.jc, &awg_.jmin, &awg_.jmax, &awg_.s1, &awg_.s2, nullptr, nullptr};
      int* slot = slots[it - std::begin(kInts)];
      // s3 and s4 (cookie and transport padding) are not built: only 0 passes.
      if (!slot && *v != 0) return Errorf("amneziawg: %s is not supported", std::string(key));
      if (slot) *slot = static_cast<int>(*v);
      return Error();
    }
    if (auto it = std::find(std::begin(kTypes), std::end(kTypes), key); it != std::end(kTypes)) {
      auto v = ParseInt(value, 1, 0xffffffffLL);
      if (!v) return UapiError(key, line);
      awg_.h[it - std::begin(kTypes)] = static_cast<std::uint32_t>(*v);
      return Error();
    }
    if (std::find(std::begin(kTexts), std::end(kTexts), key) != std::end(kTexts)) {
      // The signature packets and their interval are not built.
      if (!value.empty() && value != "0") return Errorf("amneziawg: %s is not supported", std::string(key));
      return Error();
    }
  }
  return UapiError("key", line);
}

// Lines take effect one by one, so after an error the ones before it stay in force.
Error Device::IpcSet(std::string_view text) {
  std::lock_guard lk(mu_);
  if (closed_) return errors::Closed();
  // After the first public_key every line belongs to a peer; `peer` is null
  // while the lines of an update_only peer that does not exist are skipped.
  Peer* peer = nullptr;
  bool in_peers = false;
  bool created = false;  // `peer` was made by its public_key line
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // An empty line ends the configuration, and what follows it is not read.
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return UapiError("line", line);
    // Splits at the first '=', so a value may itself contain one, as base64 text does.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = KeyFromHex(value);
      if (!k) return UapiError("public key", line);
      in_peers = true;
      peer = FindPeer(*k);
      created = peer == nullptr;
      if (created) {
        auto p = std::make_unique<Peer>();
        p->public_key = *k;
        p->mac1_key = Mac1Key(*k);
        p->cookie_key = CookieKey(*k);
        // Taken before the move; moving the unique_ptr leaves the peer where it is.
        peer = p.get();
        peers_.push_back(std::move(p));
      }
      continue;
    }
    if (!in_peers) {
      if (Error e = SetDeviceKey(key, value, line)) return e;
      continue;
    }
    // Stands before the null test below, so its value is checked even for a peer that is being
    // skipped.
    if (key == "update_only") {
      if (value != "true") return UapiError(key, line);
      // Only an existing peer is updated; a new one is dropped again.
      if (created && peer) {
        RemovePeer(peer->public_key);
        peer = nullptr;
      }
      continue;
    }
    if (peer == nullptr) continue;
    if (key == "remove") {
      if (value != "true") return UapiError(key, line);
      RemovePeer(peer->public_key);
      // The remaining lines of this peer are then skipped without being checked.
      peer = nullptr;
    } else if (key == "preshared_key") {
      auto k = KeyFromHex(value);
      if (!k) return UapiError("preshared key", line);
      peer->psk = *k;
    } else if (key == "endpoint") {
      auto ep = netip::AddrPort::Parse(value);
      if (!ep) return UapiError("endpoint", line);
      // Replaces an address learned from received messages, until the next one arrives.
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto v = ParseInt(value, 0, 65535);
      if (!v) return UapiError(key, line);
      peer->keepalive = static_cast<int>(*v);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return UapiError(key, line);
      // Has to come before the allowed_ip lines it makes room for, as those only append.
      peer->allowed.clear();
    } else if (key == "allowed_ip") {
      auto pr = netip::Prefix::Parse(value);
      if (!pr) return UapiError("allowed ip", line);
      peer->allowed.push_back(pr->Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return UapiError(key, line);
    } else {
      return UapiError("key", line);
    }
  }
  return Error();
}

// The text holds the private and preshared keys in plain hex. It cannot be fed back to IpcSet as
// it is, which refuses the rx_bytes and tx_bytes lines.
std::string Device::IpcGet() const {
  std::lock_guard lk(mu_);
  std::string out;
  if (has_key_) out += "private_key=" + KeyToHex(identity_.private_key) + "\n";
  for (auto& p : peers_) {
    out += "public_key=" + KeyToHex(p->public_key) + "\n";
    if (p->psk != Key{}) out += "preshared_key=" + KeyToHex(p->psk) + "\n";
    if (p->endpoint) out += "endpoint=" + p->endpoint->String() + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(p->keepalive) + "\n";
    for (auto& a : p->allowed) out += "allowed_ip=" + a.String() + "\n";
    out += "rx_bytes=" + std::to_string(p->rx_bytes) + "\ntx_bytes=" + std::to_string(p->tx_bytes) + "\n";
  }
  return out;
}

}  // namespace harlix::transport::wireguard
