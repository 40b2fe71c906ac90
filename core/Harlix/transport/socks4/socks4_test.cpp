/*
 * Runs the SOCKS4 server handshake over a scripted connection, one table row per request, and
 * compares the exact bytes sent back along with the resulting address or error text. Each row gets
 * a fresh connection holding its whole input. An empty expected address marks a row that must
 * fail, and an empty expected reply marks a failure that comes before anything is written.
 */
#include "Harlix/transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/socks5/script_conn.h"

namespace harlix::transport::socks4 {
namespace {

using namespace std::string_literals;

TEST(Socks4Server, RequestsRepliesAndRefusals) {
  // The handshake verifies a user id with an empty password, so alice passes and bob, who has a
  // password, is refused.
  auto users = component::auth::NewAuthenticator({{"alice", ""}, {"bob", "secret"}});
  struct Case {
    const char* name;
    std::string input;
    bool with_users;
    std::string addr;  // "" on failure
    // A zero byte, the code (0x5a = 90, 0x5b = 91, 0x5d = 93), then the port and address bytes of
    // the request echoed back.
    std::string written;
    std::string error;
  };
  const std::string connect = "\x04\x01\x00\x50\x0a\x00\x00\x01"s;
  const std::string named = "\x04\x01\x01\xbb\x00\x00\x00\x01"s;
  const Case cases[] = {
      {"plain", connect + "\0"s, false, "10.0.0.1:80", "\x00\x5a\x00\x50\x0a\x00\x00\x01"s, ""},
      {"4a name", named + "\0example.com\0"s, false, "example.com:443", "\x00\x5a\x01\xbb\x00\x00\x00\x01"s, ""},
      {"4a empty name", named + "\0\0"s, false, "", "\x00\x5b\x01\xbb\x00\x00\x00\x01"s, "host name is empty"},
      {"0.0.0.0 is no marker", "\x04\x01\x00\x50\x00\x00\x00\x00\0"s, false, "0.0.0.0:80",
       "\x00\x5a\x00\x50\x00\x00\x00\x00"s, ""},
      {"known user, empty password", connect + "alice\0"s, true, "10.0.0.1:80", "\x00\x5a\x00\x50\x0a\x00\x00\x01"s,
       ""},
      {"user with a password", connect + "bob\0"s, true, "", "\x00\x5d\x00\x50\x0a\x00\x00\x01"s,
       "request rejected because the client program and identd report different user-ids"},
      {"bind", "\x04\x02\x00\x50\x0a\x00\x00\x01\0"s, false, "", "", "command not supported"},
      {"wrong version", "\x05\x01\x00\x50\x0a\x00\x00\x01\0"s, false, "", "", "version code mismatched"},
      {"user id without end", connect + "abc"s, false, "", "", "EOF"},
      {"user id too long", connect + std::string(256, 'u') + "\0"s, false, "", "", "user id longer than 255 bytes"},
      {"4a name with CR LF", named + "\0a.example\r\nX-Injected: yes\0"s, false, "",
       "\x00\x5b\x01\xbb\x00\x00\x00\x01"s, "host name \"a.example\\r\\nX-Injected: yes\" is invalid"},
      {"name too long", named + "\0"s + std::string(300, 'h') + "\0"s, false, "", "",
       "host name longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socks5::ScriptConn conn(c.input);
    auto got = testing::RunTask(ServerHandshake(conn, c.with_users ? users : nullptr));
    EXPECT_EQ(conn.Written(), c.written);
    if (c.addr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->addr, c.addr);
    }
  }
}

}  // namespace
}  // namespace harlix::transport::socks4
