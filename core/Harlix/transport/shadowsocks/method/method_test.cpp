// Method names: each published list, the names this build has ciphers for,
// and a client stream read back by the server side of the same method.
#include "Harlix/transport/shadowsocks/method/method.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::shadowsocks::method {
namespace {

TEST(CreateMethod, Names) {
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"none", ""},
      {"aes-192-gcm", ""},
      {"aes-256-ccm", ""},
      {"xchacha8-ietf-poly1305", ""},
      {"chacha20", ""},
      {"AES-128-GCM", "unknown method: AES-128-GCM"},
      {"dummy", "unknown method: dummy"},
      {"", "unknown method: "},
      {"lea-192-gcm", ""},
      {"aes-128-gcm-siv", "unsupported method: aes-128-gcm-siv"},
      {"ascon128a", "unsupported method: ascon128a"},
      {"2022-blake3-chacha8-poly1305", "bad key: the password is not Base64"},
  };
  for (const auto& c : cases) {
    auto m = CreateMethod(c.name, "pw");
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().Text();
      EXPECT_EQ((*m)->Name(), c.name);
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
}

TEST(Method, EarlyStreamCarriesTheRequestAndDialConnSendsItAtOnce) {
  const std::pair<const char*, const char*> methods[] = {{"none", "pw"},
                                                         {"aes-128-gcm", "pw"},
                                                         {"aes-128-ctr", "pw"},
                                                         {"lea-128-gcm", "pw"},
                                                         {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="}};
  for (const auto& [name, password] : methods) {
    auto m = *CreateMethod(name, password);
    const auto target = socks5::ParseAddr("example.org:443");
    std::vector<std::byte> dest(reinterpret_cast<const std::byte*>(target.data()),
                                reinterpret_cast<const std::byte*>(target.data()) + target.size());
    auto rec = std::make_shared<testing::RecordConn>();
    auto early = m->DialEarlyConn(rec, dest);
    EXPECT_TRUE(rec->Writes().empty()) << name;  // nothing before the first data
    const std::string hello = "hello";
    harlix::testing::RunTask(early->Write(testing::Bytes(hello)));

    auto rec2 = std::make_shared<testing::RecordConn>();
    auto now = harlix::testing::RunTask(m->DialConn(rec2, dest));
    ASSERT_TRUE(now.has_value());
    EXPECT_FALSE(rec2->Writes().empty()) << name;

    auto server = m->ServerConn(std::make_shared<testing::RecordConn>(rec->Written()));
    auto addr = harlix::testing::RunTask(socks5::ReadAddr(*server));
    ASSERT_TRUE(addr.has_value()) << name;
    EXPECT_EQ(socks5::AddrString(*addr), "example.org:443");
    std::vector<std::byte> buf(64);
    auto n = harlix::testing::RunTask(server->Read(buf));
    ASSERT_TRUE(n.has_value()) << name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), hello) << name;
  }
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::method
