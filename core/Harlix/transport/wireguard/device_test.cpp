/*
 * Runs devices against each other in memory, with queues in place of a network and a clock that
 * the tests move by hand. The send callback of each Side queues outgoing messages, Pump hands them
 * to the other device's Receive until both queues are empty, and Advance moves the shared clock
 * and then ticks both devices. A test starts traffic with Send and checks the queued datagrams,
 * the delivered packets and the handshake times. Nothing crosses between the devices until a test
 * pumps or calls Receive itself, so each message can be inspected, lost, repeated or altered on
 * the way.
 */
#include "Harlix/transport/wireguard/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace harlix::transport::wireguard {
namespace {

using std::chrono::seconds;

// An IPv4 packet from `src` to `dst` carrying `payload` (the device reads
// only the version, length and addresses).
std::vector<std::uint8_t> Ip4(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                              std::string_view payload) {
  std::vector<std::uint8_t> p(20 + payload.size());
  // Version 4 and a header of 5 words of 4 bytes, so 20 bytes without options: the payload starts
  // at offset 20.
  p[0] = 0x45;
  // The total length is big-endian: "hello" gives 25 bytes, stored as 0 and 25.
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  std::memcpy(p.data() + 12, src.data(), 4);
  std::memcpy(p.data() + 16, dst.data(), 4);
  std::memcpy(p.data() + 20, payload.data(), payload.size());
  return p;
}

// Needs a packet of at least 20 bytes, as the header is skipped without a check.
std::string Payload(const std::vector<std::uint8_t>& p) { return std::string(p.begin() + 20, p.end()); }

struct Wire {
  std::vector<std::uint8_t> bytes;
  netip::AddrPort to;
};

// One side of the test network: a device, what it sent and what it delivered.
struct Side {
  // The callbacks capture `this`, so a Side has to stay at the address where it was built, and
  // `clock` has to outlive it. The queues are constructed after `dev`, so the device may call back
  // only once the constructor is done.
  Side(Clock::time_point* clock, bool amnezia = false)
      : dev(DeviceCallbacks{
                .send =
                    [this](std::vector<std::uint8_t> m, const netip::AddrPort& ep) {
                      sent.push_back({std::move(m), ep});
                    },
                .deliver = [this](std::span<const std::uint8_t> p) { delivered.emplace_back(p.begin(), p.end()); },
                .log = {},
                .now = [clock] { return *clock; }},
            amnezia) {}
  Device dev;
  std::deque<Wire> sent;
  std::vector<std::vector<std::uint8_t>> delivered;
  Key priv = GeneratePrivateKey();
  Key pub = PublicKey(priv);
};

const netip::AddrPort kEndA = *netip::AddrPort::Parse("192.0.2.1:1000");
const netip::AddrPort kEndB = *netip::AddrPort::Parse("192.0.2.2:51820");

class DeviceTest : public ::testing::Test {
 protected:
  // `extra` holds device settings and goes before the public_key line, because the UAPI lines
  // after public_key apply to that peer. The endpoint is kEndB whichever side is configured.
  void Configure(Side& self, Side& peer, std::string_view allowed, bool with_endpoint, std::string extra = "") {
    std::string text = "private_key=" + KeyToHex(self.priv) + "\n" + extra + "public_key=" + KeyToHex(peer.pub) + "\n" +
                       (with_endpoint ? "endpoint=" + kEndB.String() + "\n" : "") +
                       "allowed_ip=" + std::string(allowed) + "\n";
    // An Error tests true on failure, so false means the whole text was applied.
    ASSERT_FALSE(self.dev.IpcSet(text)) << text;
  }
  // Only a gets an endpoint, so a has to open the session and b must learn where to answer. b
  // allows a single source address for a, which the spoofing check relies on.
  void SetUp() override {
    Configure(a, b, "0.0.0.0/0", true);
    Configure(b, a, "10.0.0.2/32", false);
  }
  // Carries every queued message across until both sides are quiet; `drop`
  // decides which of a's messages are lost.
  int Pump(const std::function<bool(const Wire&)>& drop_from_a = {}) {
    int carried = 0;
    // Messages handled by one side can queue answers on the other, so both queues are looked at
    // again after each round. The clock stands still meanwhile.
    while (!a.sent.empty() || !b.sent.empty()) {
      while (!a.sent.empty()) {
        Wire w = std::move(a.sent.front());
        a.sent.pop_front();
        // A dropped message is gone for good and isn't counted, so losing all of them makes Pump
        // return 0.
        if (drop_from_a && drop_from_a(w)) continue;
        EXPECT_EQ(w.to, kEndB);
        b.dev.Receive(w.bytes, kEndA);
        ++carried;
      }
      while (!b.sent.empty()) {
        Wire w = std::move(b.sent.front());
        b.sent.pop_front();
        a.dev.Receive(w.bytes, kEndB);
        ++carried;
      }
    }
    return carried;
  }
  // Makes one jump and one tick, however long `d` is. What the timers send stays queued until the
  // next Pump.
  void Advance(Clock::duration d) {
    now += d;
    a.dev.Tick();
    b.dev.Tick();
  }

  // Declared before the sides, whose clocks point to it.
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  Side a{&now}, b{&now};
};

TEST_F(DeviceTest, HandshakeCarriesStagedDataBothWays) {
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "hello"));
  // Without a session the packet is held back, and an initiation goes out in its place.
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0].bytes.size(), kInitiationSize);
  // Carries the initiation, the response and then the held packet as transport data.
  Pump();
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(Payload(b.delivered[0]), "hello");
  EXPECT_TRUE(a.dev.LastHandshake(b.pub));
  EXPECT_TRUE(b.dev.LastHandshake(a.pub));
  // The responder learnt a's endpoint from the handshake and answers there.
  b.dev.Send(Ip4({10, 9, 9, 9}, {10, 0, 0, 2}, "world"));
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(b.sent[0].to, kEndA);
  Pump();
  ASSERT_EQ(a.delivered.size(), 1u);
  EXPECT_EQ(Payload(a.delivered[0]), "world");
}

TEST_F(DeviceTest, ReplayedAndForgedTransportMessagesAreDropped) {
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "one"));
  Pump();
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "two"));
  ASSERT_EQ(a.sent.size(), 1u);
  // Copied before Pump takes the message, so that the same counter can arrive twice.
  Wire copy = a.sent[0];
  Pump();
  b.dev.Receive(copy.bytes, kEndA);  // replay
  // The transport header takes 16 bytes, so byte 20 is ciphertext.
  copy.bytes[20] ^= 1;               // forged
  b.dev.Receive(copy.bytes, kEndA);
  ASSERT_EQ(b.delivered.size(), 2u);
  EXPECT_EQ(Payload(b.delivered[1]), "two");
  // A source address outside the sender's allowed IPs is not delivered.
  a.dev.Send(Ip4({10, 0, 0, 3}, {10, 9, 9, 9}, "spoofed"));
  // The session is valid and the message decrypts; the source address is what stops it, so the
  // count stays at 2.
  Pump();
  EXPECT_EQ(b.delivered.size(), 2u);
}

TEST_F(DeviceTest, TimersRetransmitRekeyAndRecoverFromAPeerRestart) {
  // A lost initiation is sent again after the retransmission interval.
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "x"));
  EXPECT_EQ(Pump([](const Wire&) { return true; }), 0);
  // 2 s is less than kRekeyTimeout (5 s); the next step brings the total to 6 s.
  Advance(seconds(2));
  EXPECT_TRUE(a.sent.empty());
  Advance(seconds(4));
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0].bytes.size(), kInitiationSize);
  Pump();
  ASSERT_EQ(b.delivered.size(), 1u);
  auto first = *a.dev.LastHandshake(b.pub);

  // The initiator renews a session older than the rekey time when it sends
  // (the responder's keep-alive answered the data meanwhile).
  Advance(kKeepaliveTimeout);
  Pump();
  // 10 s have passed since the handshake, so another 110 s reach the 120 s rekey time exactly.
  Advance(kRekeyAfterTime - kKeepaliveTimeout);
  // Discards what the ticks queued, so that the count below covers this Send alone.
  a.sent.clear();
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "y"));
  // The old session still carries the data first, and the initiation follows it.
  ASSERT_EQ(a.sent.size(), 2u);
  EXPECT_EQ(a.sent[1].bytes.size(), kInitiationSize);
  Pump();
  EXPECT_GT(*a.dev.LastHandshake(b.pub), first);
  EXPECT_EQ(b.delivered.size(), 2u);

  // The peer restarts: it knows no session, so data to it goes unanswered,
  // and 15 s later a new handshake brings the tunnel back.
  const Key kept = b.priv;
  b.dev.Close();
  // A Device can't be assigned, so the Side is destroyed and rebuilt in place. The new one makes
  // its own key pair, and the kept key must replace it or a's configuration would no longer match.
  b.~Side();
  new (&b) Side(&now);
  b.priv = kept;
  b.pub = PublicKey(kept);
  Configure(b, a, "10.0.0.2/32", false);
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "lost"));
  Pump();
  EXPECT_TRUE(b.delivered.empty());
  // 10 s plus 5 s without an answer to the data sent above.
  Advance(kKeepaliveTimeout + kRekeyTimeout);
  Pump();
  ASSERT_TRUE(b.dev.LastHandshake(a.pub));
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "back"));
  Pump();
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(Payload(b.delivered[0]), "back");
}

TEST_F(DeviceTest, KeepalivesAnswerDataAndFollowThePersistentInterval) {
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "x"));
  Pump();
  b.dev.Send(Ip4({10, 9, 9, 9}, {10, 0, 0, 2}, "y"));
  Pump();
  // a heard data and sent nothing back: a keep-alive after 10 s.
  Advance(kKeepaliveTimeout);
  // An empty payload, which leaves just the header and the tag.
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0].bytes.size(), kTransportMinSize);
  Pump();
  // Naming a known peer again changes its interval and keeps its session.
  ASSERT_FALSE(a.dev.IpcSet("public_key=" + KeyToHex(b.pub) + "\npersistent_keepalive_interval=25\n"));
  Advance(seconds(24));
  EXPECT_TRUE(a.sent.empty());
  Advance(seconds(1));
  EXPECT_EQ(a.sent.size(), 1u);
}

TEST_F(DeviceTest, CookieReplyAddsMac2ToTheNextInitiation) {
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "x"));
  ASSERT_EQ(a.sent.size(), 1u);
  std::vector<std::uint8_t> init = a.sent[0].bytes;
  a.sent.clear();
  // The last 16 bytes are mac2, zero as long as no cookie is held.
  EXPECT_TRUE(std::all_of(init.end() - 16, init.end(), [](auto c) { return c == 0; }));
  // The responder, under load, answers with a cookie sealed under its key.
  Mac16 cookie;
  cookie.fill(0x5a);
  std::array<std::uint8_t, kCookieReplySize> reply{};
  reply[0] = kTypeCookieReply;
  // The initiation's sender index becomes the reply's receiver index, by which a finds the
  // handshake.
  std::memcpy(reply.data() + 4, init.data() + 4, 4);
  RandomBytes(std::span(reply).subspan(8, 24));
  // The additional data is mac1 of the initiation (bytes 116 to 131), which ties the reply to that
  // one message.
  XSeal(CookieKey(b.pub), std::span(reply).subspan(8, 24), cookie, std::span(init).subspan(116, 16), reply.data() + 32);
  a.dev.Receive(reply, kEndB);
  Advance(kRekeyTimeout);
  ASSERT_EQ(a.sent.size(), 1u);
  const auto& again = a.sent[0].bytes;
  // mac2 covers everything before it, mac1 included: 116 + 16 = 132 bytes.
  Mac16 want = Mac(cookie, std::span(again).first(132));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), again.begin() + 132));
}

TEST(DeviceUapi, RejectsBadLinesAndReportsItsState) {
  Clock::time_point now{};
  Side s(&now);
  const std::string peer = KeyToHex(PublicKey(GeneratePrivateKey()));
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"private_key=" + KeyToHex(s.priv) + "\nlisten_port=0\n", true},
      {"private_key=zz\n", false},
      {"no equals sign\n", false},
      {"public_key=" + peer + "\nendpoint=host.example:1\n", false},
      {"public_key=" + peer + "\nallowed_ip=10.0.0.0/33\n", false},
      {"public_key=" + peer + "\npersistent_keepalive_interval=65536\n", false},
      {"public_key=" + peer + "\nunknown=1\n", false},
      {"jc=4\n", false},  // only the AmneziaWG variant takes these
      {"public_key=" + peer + "\nendpoint=[2001:db8::1]:51820\nallowed_ip=10.1.0.0/16\nallowed_ip=::/0\n", true},
  };
  // The cases share one device and run in order, so lines applied by an earlier case are still
  // there in the later ones.
  for (const Case& c : cases) EXPECT_EQ(!s.dev.IpcSet(c.text), c.ok) << c.text;
  std::string get = s.dev.IpcGet();
  EXPECT_NE(get.find("endpoint=[2001:db8::1]:51820\n"), std::string::npos) << get;
  EXPECT_NE(get.find("allowed_ip=10.1.0.0/16\nallowed_ip=::/0\n"), std::string::npos) << get;
  // update_only leaves an unknown peer uncreated.
  const std::string other = KeyToHex(PublicKey(GeneratePrivateKey()));
  // Skipping the unknown peer counts as success, not as an error.
  EXPECT_FALSE(s.dev.IpcSet("public_key=" + other + "\nupdate_only=true\nendpoint=192.0.2.9:1\n"));
  EXPECT_EQ(s.dev.IpcGet().find(other), std::string::npos);
}

TEST(DeviceAmnezia, ObfuscatedHandshakeWorksBetweenVariantsOnly) {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  Side a(&now, true), b(&now, true), plain(&now);
  const std::string awg = "jc=3\njmin=40\njmax=70\ns1=15\ns2=9\nh1=1234\nh2=2345\nh3=3456\nh4=4567\n";
  auto conf = [&](Side& self, const Key& peer, const std::string& extra) {
    return self.dev.IpcSet("private_key=" + KeyToHex(self.priv) + "\n" + extra + "public_key=" + KeyToHex(peer) +
                           "\nendpoint=" + kEndB.String() + "\nallowed_ip=0.0.0.0/0\n");
  };
  ASSERT_FALSE(conf(a, b.pub, awg));
  ASSERT_FALSE(conf(b, a.pub, awg));
  ASSERT_FALSE(conf(plain, a.pub, ""));
  a.dev.Send(Ip4({10, 0, 0, 2}, {10, 9, 9, 9}, "obfuscated"));
  ASSERT_EQ(a.sent.size(), 4u);  // three junk datagrams, then the initiation
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(a.sent[i].bytes.size(), 40u);
    EXPECT_LE(a.sent[i].bytes.size(), 70u);
  }
  const auto& init = a.sent[3].bytes;
  // s1=15 puts 15 random bytes in front, so the type number h1 is found at offset 15.
  ASSERT_EQ(init.size(), 15 + kInitiationSize);
  EXPECT_EQ(Load32(init.data() + 15), 1234u);
  // The loops leave the queue intact, so the plain device and b get the same four datagrams.
  for (auto& w : a.sent) plain.dev.Receive(w.bytes, kEndA);
  EXPECT_TRUE(plain.sent.empty());
  for (auto& w : a.sent) b.dev.Receive(w.bytes, kEndA);
  a.sent.clear();
  ASSERT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(b.sent[0].bytes.size(), 9 + kResponseSize);
  a.dev.Receive(b.sent[0].bytes, kEndB);
  ASSERT_EQ(a.sent.size(), 1u);
  // Transport messages carry no prefix here: h4 stands at offset 0.
  EXPECT_EQ(Load32(a.sent[0].bytes.data()), 4567u);
  b.dev.Receive(a.sent[0].bytes, kEndA);
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(Payload(b.delivered[0]), "obfuscated");
}

}  // namespace
}  // namespace harlix::transport::wireguard
