// 2022 datagrams: a request and its reply for every method, and what each
// side drops (replays, other keys and sessions, stale times, short or
// altered datagrams) without keeping state for it.
#include "Harlix/transport/shadowsocks/shadowaead_2022/packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Harlix/transport/shadowsocks/shadowaead/packet.h"
#include "Harlix/transport/shadowsocks/shadowaead_2022/test_keys.h"

namespace harlix::transport::shadowsocks::shadowaead_2022 {
namespace {

using namespace testing;

// A sealed datagram of `plain` from `seal` (a client or server session).
template <typename Session>
std::vector<std::byte> SealWith(Session& s, const std::string& plain) {
  // Exactly the room Seal asks for, and the plaintext must already sit behind Front(). The
  // datagram starts at the front of the buffer, so cutting it to size is enough afterwards.
  std::vector<std::byte> buf(s.Front() + plain.size() + s.Rear());
  std::memcpy(buf.data() + s.Front(), plain.data(), plain.size());
  auto d = s.Seal(buf, plain.size());
  EXPECT_TRUE(d.has_value());
  buf.resize(d->size());
  return buf;
}

std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(Packet2022, RequestAndReplyForEveryMethod) {
  for (const char* method : kMethods) {
    auto cipher = Make(method);
    ClientSession client(cipher);
    ServerSessions server(cipher);
    // The first round creates the association and the next two must find it again, with packet ids
    // 0, 1 and 2 in both directions.
    for (int i = 0; i < 3; ++i) {
      auto pkt = SealWith(client, "address+query " + std::to_string(i));
      auto opened = server.Open(pkt);
      ASSERT_TRUE(opened.has_value()) << method << ": " << opened.error().Text();
      EXPECT_EQ(Text(opened->plain), "address+query " + std::to_string(i)) << method;
      auto reply = SealWith(*opened->session, "answer " + std::to_string(i));
      auto back = client.Open(reply);
      ASSERT_TRUE(back.has_value()) << method << ": " << back.error().Text();
      EXPECT_EQ(Text(*back), "answer " + std::to_string(i)) << method;
    }
    EXPECT_EQ(server.Size(), 1u) << method;  // one association per client session
    // The same cipher but a new random session id, which is what the server tells clients apart
    // by.
    ClientSession other(cipher);
    auto from_other = SealWith(other, "x");
    ASSERT_TRUE(server.Open(from_other).has_value());
    EXPECT_EQ(server.Size(), 2u) << method;
  }
}

TEST(Packet2022, ServerDropsReplaysForeignAndDamagedDatagrams) {
  for (const char* method : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
    auto cipher = Make(method);
    ServerSessions server(cipher);
    ClientSession client(cipher);
    auto pkt = SealWith(client, "once");
    // Copied before opening, since Open decrypts in place: the opened buffer would fail to
    // authenticate instead of counting as a replay.
    auto copy = pkt;
    ASSERT_TRUE(server.Open(pkt).has_value());
    auto replay = server.Open(copy);
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error(), ErrPacketReplayed()) << method;

    struct Case {
      const char* name;
      std::vector<std::byte> pkt;
      const Error* want;
    };
    // A clock 31 seconds behind is already too far, so the datagram authenticates but its time is
    // refused.
    ClientSession stale(Make(method, std::chrono::seconds(-31)));
    auto altered = SealWith(client, "altered");
    // With a 16-byte tag, the 20th byte from the end lies in the enciphered text, four bytes
    // before the tag.
    altered[altered.size() - 20] ^= std::byte{1};
    // One byte less than the smallest request, an empty plaintext. The zeros do not matter, as the
    // size is checked before anything is deciphered.
    std::vector<std::byte> shorter(SealWith(client, "").size() - 1);
    std::vector<Case> cases = {
        {"stale", SealWith(stale, "old"), &ErrBadTimestamp()},
        {"altered", altered, &shadowaead::ErrAuthentication()},
        {"short", shorter, &shadowaead::ErrShortPacket()},
    };
    // Another key of the method's size.
    auto other = Cipher::New(method, cipher->KeySize() == 16 ? "ZGVmZ2hpamtsbW5vcHFycw==" : kOtherKey32);
    ASSERT_TRUE(other.has_value()) << other.error().Text();
    ClientSession wrong_key(*other);
    cases.push_back({"wrong key", SealWith(wrong_key, "hi"), &shadowaead::ErrAuthentication()});
    // All cases meet the server that already holds the client's association, so the size of 1 at
    // the end shows that none added another.
    for (auto& c : cases) {
      auto r = server.Open(c.pkt);
      ASSERT_FALSE(r.has_value()) << method << " " << c.name;
      EXPECT_EQ(r.error(), *c.want) << method << " " << c.name << ": " << r.error().Text();
    }
    EXPECT_EQ(server.Size(), 1u) << method;  // nothing kept for what failed
  }
}

TEST(Packet2022, ClientTakesRepliesOnlyForItsOwnSession) {
  auto cipher = Make("2022-blake3-aes-256-gcm");
  ServerSessions server(cipher);
  ClientSession a(cipher), b(cipher);
  auto from_b = SealWith(b, "from b");
  auto opened_b = server.Open(from_b);
  ASSERT_TRUE(opened_b.has_value());
  auto reply_for_b = SealWith(*opened_b->session, "for b");
  auto copy_for_a = reply_for_b;  // opening works in place
  // The reply opens for a, which has the same key; the client id inside the body is b's, so the
  // failure is ErrBadRequest and not an authentication error.
  auto wrong = a.Open(copy_for_a);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), ErrBadRequest());
  auto copy = reply_for_b;
  ASSERT_TRUE(b.Open(reply_for_b).has_value());
  // The first opening stored packet id 0 in b's window, so the untouched copy authenticates and is
  // then refused as repeated.
  auto replay = b.Open(copy);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), ErrPacketReplayed());
}

TEST(ReplayWindow, FreshRepeatedAndTooOld) {
  ReplayWindow w;
  struct Step {
    std::uint64_t id;
    bool fresh;
  };
  // 2000 is more than a window ahead of 6 and clears all marks. 1000 and 977 then lie 1000 and
  // 1023 behind and pass, while 976 is 1024 behind and does not. 3000 clears only the slots of
  // 2001 to 3000, so the mark of 2000 remains and its repeat is refused.
  const Step steps[] = {{5, true},   {5, false},   {3, true},    {3, false}, {6, true},    {2000, true}, {1000, true},
                        {977, true}, {977, false}, {976, false}, {6, false}, {3000, true}, {2000, false}};
  for (const auto& s : steps) EXPECT_EQ(w.Check(s.id), s.fresh) << s.id;
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::shadowaead_2022
