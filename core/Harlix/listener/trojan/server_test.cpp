// The Trojan server's request reading: keys compared as sent, any two bytes
// in place of CR LF, the commands it serves, and users that share a
// password.
#include "Harlix/listener/trojan/server.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/trojan/trojan.h"

namespace harlix::listener::trojan {
namespace {

using transport::shadowsocks::testing::RecordConn;

// Builds the string from pointer and length, so the key needs no terminating zero.
std::string Key(const std::string& password) {
  auto k = transport::trojan::NewKey(password);
  return std::string(k.data(), k.size());
}

// Goes through unsigned char because toupper has undefined behaviour for negative char values.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

TEST(TrojanRequest, KeysCommandsAndSeparators) {
  const KeyTable keys = NewKeyTable({{"alice", "s3cret"}, {"", "open"}, {"carol", "s3cret"}});
  // The address in SOCKS5 form: type 3 for a domain name, length 0x0b = 11 for "example.org", then
  // the port in network byte order, 0x01bb = 443. The literals stay separate because a hexadecimal
  // escape would otherwise take in the "e" that follows it.
  const std::string to = std::string("\x03\x0b") + "example.org" + "\x01\xbb";
  // Command 0 marks a case that must fail, and user_or_error then holds the expected error text.
  // An empty text there, as for the key cut to 40 of its 56 characters, means that any error will
  // do; in a case that succeeds, it means an empty user name.
  const struct {
    const char* name;
    std::string bytes;
    std::string user_or_error;
    std::uint8_t command;
  } cases[] = {
      {"shared password: the later user", Key("s3cret") + "\r\n\x01" + to + "\r\n", "carol", 1},
      {"empty user name", Key("open") + "\r\n\x03" + to + "\r\n", "", 3},
      {"any two bytes stand for CR LF", Key("open") + "xy\x01" + to + "zz", "", 1},
      {"multiplexed session", Key("open") + "\r\n\x7f" + to + "\r\n", "", 0x7f},
      {"upper-case key", Upper(Key("s3cret")) + "\r\n\x01" + to + "\r\n", "unknown user", 0},
      {"wrong password", Key("nope") + "\r\n\x01" + to + "\r\n", "unknown user", 0},
      {"command 2", Key("open") + "\r\n\x02" + to + "\r\n", "unsupported command 2", 0},
      {"key cut short", Key("open").substr(0, 40), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<RecordConn>(c.bytes, 5);
    auto req = testing::RunTask(ReadRequest(*conn, keys));
    if (c.command == 0) {
      ASSERT_FALSE(req.has_value());
      if (!c.user_or_error.empty()) {
        EXPECT_EQ(req.error().Text(), c.user_or_error);
      }
      // A refused request must leave the connection without a single byte written to it.
      EXPECT_TRUE(conn->Writes().empty());
      continue;
    }
    ASSERT_TRUE(req.has_value()) << req.error().Text();
    EXPECT_EQ(req->user, c.user_or_error);
    EXPECT_EQ(req->command, c.command);
    EXPECT_EQ(transport::socks5::AddrString(req->target), "example.org:443");
  }
}

}  // namespace
}  // namespace harlix::listener::trojan
