// Method names: each published list, the names this build has ciphers for,
// and a client stream read back by the server side of the same method.
#include "Harlix/transport/shadowsocks/method/method.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::shadowsocks::method {
namespace {

// Every row goes through CreateMethod with the password "pw", and a refused name is quoted back in
// its error exactly as given. "AES-128-GCM" fails because names are matched by case, while the
// 2022 method is a known name that fails on its key, since it wants a Base64 password.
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
      {"aes-128-gcm-siv", ""},
      {"ascon128a", ""},
      {"deoxys-ii-256-128", ""},
      {"aez-384", ""},
      {"2022-blake3-chacha8-poly1305", "bad key: the password is not Base64"},
  };
  for (const auto& c : cases) {
    auto m = CreateMethod(c.name, "pw");
    // The error text picks the branch: rows without one must give a method that reports the name
    // it was asked for.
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
    // The method is dereferenced unchecked, so each password here must suit its method; the 2022
    // one gets a Base64 key.
    auto m = *CreateMethod(name, password);
    const auto target = socks5::ParseAddr("example.org:443");
    std::vector<std::byte> dest(reinterpret_cast<const std::byte*>(target.data()),
                                reinterpret_cast<const std::byte*>(target.data()) + target.size());
    auto rec = std::make_shared<testing::RecordConn>();
    auto early = m->DialEarlyConn(rec, dest);
    EXPECT_TRUE(rec->Writes().empty()) << name;  // nothing before the first data
    const std::string hello = "hello";
    // This first write carries both the request and "hello"; rec keeps the bytes for the server
    // half below.
    harlix::testing::RunTask(early->Write(testing::Bytes(hello)));

    // A fresh recorder that gets no Write from the test, so whatever it holds was sent by DialConn
    // itself.
    auto rec2 = std::make_shared<testing::RecordConn>();
    auto now = harlix::testing::RunTask(m->DialConn(rec2, dest));
    ASSERT_TRUE(now.has_value());
    EXPECT_FALSE(rec2->Writes().empty()) << name;

    // The server stream reads what the client wrote, replayed by a new connection, under the same
    // method object and so the same key.
    auto server = m->ServerConn(std::make_shared<testing::RecordConn>(rec->Written()));
    // ReadAddr has to take exactly the address bytes, so that the next Read starts at "hello".
    auto addr = harlix::testing::RunTask(socks5::ReadAddr(*server));
    ASSERT_TRUE(addr.has_value()) << name;
    EXPECT_EQ(socks5::AddrString(*addr), "example.org:443");
    std::vector<std::byte> buf(64);
    auto n = harlix::testing::RunTask(server->Read(buf));
    ASSERT_TRUE(n.has_value()) << name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), hello) << name;
  }
}

// The methods built on the own AEADs: a stream of many chunks sealed under
// one password opens under the same name and password only.
TEST(Method, OwnAeadsCarryAStreamAndRefuseAnotherPassword) {
  for (const char* name : {"aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
                           "deoxys-ii-256-128", "ascon128", "ascon128a", "rabbit128-poly1305"}) {
    auto m = CreateMethod(name, "pw");
    ASSERT_TRUE(m.has_value()) << name << ": " << m.error().Text();
    auto rec = std::make_shared<testing::RecordConn>();
    auto client = (*m)->DialEarlyConn(
        rec, {std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}, std::byte{80}});
    // A Shadowsocks AEAD chunk holds at most 16383 bytes, so 40000 bytes need at least three.
    const std::string payload(40000, 'x');
    ASSERT_TRUE(harlix::testing::RunTask(client->Write(std::as_bytes(std::span(payload)))).has_value()) << name;
    for (const char* password : {"pw", "other"}) {
      auto server_method = *CreateMethod(name, password);
      auto server = server_method->ServerConn(std::make_shared<testing::RecordConn>(rec->Written(), 1000));
      std::string got;
      std::vector<std::byte> buf(70000);
      // Reading goes on until an error, which is how both the end of the recording and a failed
      // tag show up.
      for (;;) {
        auto n = harlix::testing::RunTask(server->Read(buf));
        if (!n.has_value()) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      if (std::string(password) == "pw") {
        // The 7 address bytes come out ahead of the payload, 40007 in all.
        EXPECT_EQ(got.size(), 7 + payload.size()) << name;
        EXPECT_EQ(got.substr(7), payload) << name;
      } else {
        // Under the other password not a single byte may be handed out before the failure.
        EXPECT_TRUE(got.empty()) << name;
      }
    }
  }
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::method
