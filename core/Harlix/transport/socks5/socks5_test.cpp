/*
 * Checks the SOCKS5 handshake, the address conversions and the UDP header against literal bytes.
 * Handshake cases go through Serve, which plays a scripted client and returns the result together
 * with all the bytes the server wrote. Those bytes are compared as one string, so the method
 * choice, the authentication status and the final reply are checked in their order too. The
 * address and UDP tests call the functions directly, with round trips and refused inputs.
 */
#include "Harlix/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/socks5/script_conn.h"

namespace harlix::transport::socks5 {
namespace {

using namespace std::string_literals;

std::string S(const Addr& a) { return std::string(a.begin(), a.end()); }

// Keeps the written bytes beside the result, since a failed handshake may have sent some before it
// stopped.
struct Outcome {
  Result<ServerRequest> result;
  std::string written;
};

Outcome Serve(std::string input, component::auth::AuthenticatorPtr auth) {
  ScriptConn c(std::move(input));
  auto r = testing::RunTask(ServerHandshake(c, std::move(auth)));
  // c ends with this function, so the written bytes are copied out of it, after the handshake has
  // run to its end.
  return {std::move(r), c.Written()};
}

// The address and port (0x0438 = 1080) come from ScriptConn's default local address; changing that
// default breaks this constant.
const std::string kReplyOk = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;  // bound 127.0.0.1:1080
const std::string kConnectIPv4 = "\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50"s;

TEST(Socks5Server, MethodChoiceAuthenticationAndCommands) {
  auto users = component::auth::NewAuthenticator({{"user", "pass"}});
  struct Case {
    const char* name;
    std::string input;
    bool with_users;
    std::string written;
    std::string error;  // "" for success
    std::string user;
  };
  // Some literals are split after a hex escape because the escape would otherwise swallow a
  // following hex digit: "\x0b" directly before "a" would be read as a single number. The s suffix
  // keeps zero bytes inside the strings.
  const Case cases[] = {
      {"no users, no auth offered", "\x05\x01\x00"s + kConnectIPv4, false, "\x05\x00"s + kReplyOk, "", ""},
      {"no users, methods 1 and 2", "\x05\x02\x01\x02"s + kConnectIPv4, false, "\x05\x00"s + kReplyOk, "", ""},
      {"no users, only user/pass: any credentials", "\x05\x01\x02\x01\x01x\x01y"s + kConnectIPv4, false,
       "\x05\x02\x01\x00"s + kReplyOk, "", "x"},
      {"users, client offered only none", "\x05\x01\x00\x01\x04user\x04pass"s + kConnectIPv4, true,
       "\x05\x02\x01\x00"s + kReplyOk, "", "user"},
      {"wrong password", "\x05\x01\x02\x01\x04user\x04PASS"s, true, "\x05\x02\x01\x01"s, "auth failed", ""},
      {"empty user name", "\x05\x01\x02\x01\x00"s, true, "\x05\x02\x01\x01"s, "auth failed", ""},
      {"empty password", "\x05\x01\x02\x01\x04user\x00"s, true, "\x05\x02\x01\x01"s, "auth failed", ""},
      {"bind gets no reply", "\x05\x01\x00\x05\x02\x00\x01\x01\x02\x03\x04\x00\x50"s, false, "\x05\x00"s,
       "SOCKS error: 7", ""},
      {"address type 2", "\x05\x01\x00\x05\x01\x00\x02\x01\x02\x03\x04\x00\x50"s, false, "\x05\x00"s, "SOCKS error: 8",
       ""},
      {"name with CR LF gets no reply",
       "\x05\x01\x00\x05\x01\x00\x03\x0b"
       "a\r\nX: y.com\x00\x50"s,
       false, "\x05\x00"s, "SOCKS error: 8", ""},
      {"truncated request",
       "\x05\x01\x00\x05\x01\x00\x03\x0a"
       "abc"s,
       false, "\x05\x00"s, "unexpected EOF", ""},
      {"truncated methods", "\x05\x09\x00"s, false, "", "unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null authenticator stands for a server without users.
    auto out = Serve(c.input, c.with_users ? users : nullptr);
    EXPECT_EQ(out.written, c.written);
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << out.result.error().Text();
      EXPECT_EQ(out.result->user, c.user);
      EXPECT_EQ(out.result->command, kCmdConnect);
      EXPECT_EQ(AddrString(out.result->target), "1.2.3.4:80");
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().Text(), c.error);
    }
  }
}

TEST(Socks5Server, LongestNameAndUDPAssociate) {
  // 255 is the most the one-byte length 0xff can announce, and it nearly fills the handshake's
  // 256-byte buffer.
  const std::string name(255, 'n');
  auto out = Serve("\x05\x01\x00\x05\x03\x00\x03\xff"s + name + "\x01\xbb"s, nullptr);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->command, kCmdUDPAssociate);
  EXPECT_EQ(AddrString(out.result->target), name + ":443");
  EXPECT_EQ(out.written, "\x05\x00"s + kReplyOk);
}

TEST(Socks5Addr, ParseAndPrint) {
  EXPECT_EQ(S(ParseAddr("[::ffff:1.2.3.4]:80")), "\x01\x01\x02\x03\x04\x00\x50"s);
  // One type byte, 16 address bytes and 2 port bytes.
  EXPECT_EQ(ParseAddr("[2001:db8::1]:53").size(), 19u);
  EXPECT_EQ(S(ParseAddr("example.com:443")),
            "\x03\x0b"
            "example.com\x01\xbb"s);
  // Covers a missing, oversized, empty and non-numeric port, then empty hosts, and last hosts with
  // bytes that no host name holds.
  for (const char* bad :
       {"example.com", "example.com:70000", "h:", "h:x", ":80", "[]:80", "a b:80", "a\r\nHost: b:80", "a/b:80"}) {
    EXPECT_TRUE(ParseAddr(bad).empty()) << bad;
  }
  EXPECT_TRUE(ParseAddr(std::string(256, 'a') + ":1").empty());
  EXPECT_EQ(AddrString(ParseAddr("[2001:db8::1]:53")), "[2001:db8::1]:53");
  EXPECT_EQ(AddrString(ParseAddr("a:b:1")), ":") << "a name with ':' cannot be split";
  // Built by hand as a name of length 3 with port 1. The printed host gets brackets because of its
  // colon, so the port can still be told apart.
  const Addr weird = {3, 3, 'a', ':', 'b', 0, 1};
  EXPECT_EQ(AddrString(weird), "[a:b]:1");
  EXPECT_EQ(AddrString(Addr{9, 9}), ":");
}

TEST(Socks5UDP, EncodeAndDecodeWithEveryRefusal) {
  auto enc = EncodeUDPPacket(ParseAddr("10.0.0.1:53"), std::vector<std::uint8_t>{'h', 'i'});
  ASSERT_TRUE(enc);
  // dec holds views into *enc, so enc has to outlive the checks below.
  auto dec = DecodeUDPPacket(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(AddrString(dec->addr), "10.0.0.1:53");
  EXPECT_EQ(std::string(dec->payload.begin(), dec->payload.end()), "hi");
  EXPECT_FALSE(EncodeUDPPacket({}, {}));

  struct Case {
    std::string datagram;
    const char* error;
  };
  // The rows follow the order of the decoder's checks. The last one announces a 10-byte name,
  // which needs 14 address bytes with type, length and port, but only 11 are there.
  const Case cases[] = {
      {"\x00\x00\x00\x01"s, "insufficient length of packet"},
      {"\x00\x01\x00\x01\x01\x02\x03\x04\x00\x35"s, "reserved fields should be zero"},
      {"\x00\x00\x01\x01\x01\x02\x03\x04\x00\x35"s, "discarding fragmented payload"},
      {"\x00\x00\x00\x03\x0a"
       "abcdefghi"s,
       "failed to read UDP header"},
  };
  for (const auto& c : cases) {
    auto got = DecodeUDPPacket(std::span(reinterpret_cast<const std::uint8_t*>(c.datagram.data()), c.datagram.size()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace harlix::transport::socks5
