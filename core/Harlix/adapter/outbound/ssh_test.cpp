// The ssh entry's construction: authorized-keys lines, the private key
// (text or path, PEM or OpenSSH form, with and without a passphrase) and the
// client version text.
#include "Harlix/adapter/outbound/ssh.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <regex>
#include <set>

#include "Harlix/common/convert/base64.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/constant/path.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::outbound {
namespace {

namespace conv = common::convert;

// An SSH string: 4-byte length, then the bytes.
std::string WireString(std::string_view s) {
  std::string out(4, '\0');
  out[0] = char(s.size() >> 24);
  out[1] = char(s.size() >> 16);
  out[2] = char(s.size() >> 8);
  out[3] = char(s.size());
  return out + std::string(s);
}

std::string B64(std::string_view s) { return conv::EncodeBase64With(s, conv::Base64Alphabet::kStd, true); }

// A fresh Ed25519 key in PKCS#8 PEM, encrypted with `pass` when not empty.
std::string PemKey(const std::string& pass) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, pass.empty() ? nullptr : EVP_aes_256_cbc(), pass.data(), int(pass.size()),
                                nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, std::size_t(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// An OpenSSH-form key whose body starts with the magic and `cipher`.
std::string OpenSshKey(std::string_view cipher) {
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" +
         B64(std::string("openssh-key-v1\0", 15) + WireString(cipher) + WireString("bcrypt")) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(SshEntry, AuthorizedKeyLines) {
  const std::string blob = WireString("ssh-ed25519") + WireString(std::string(32, '\x07'));
  const struct {
    std::string line;
    bool ok;
  } cases[] = {
      {"ssh-ed25519 " + B64(blob) + " someone@host", true},
      {"ssh-ed25519 " + B64(blob), true},
      {"ssh-rsa " + B64(blob), false},  // the type must be the blob's own
      {"ssh-ed25519 not*base64", false},
      {"ssh-ed25519", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto wire = ParseAuthorizedKey(c.line);
    EXPECT_EQ(wire.has_value(), c.ok) << c.line;
    if (c.ok && wire) {
      EXPECT_EQ(*wire, blob);
    }
    if (!c.ok && !wire) {
      EXPECT_EQ(wire.error().Text(), "parse host key :" + c.line);
    }
  }
}

TEST(SshEntry, HostKeysAreKeptAsWireEncodings) {
  const std::string blob = WireString("ssh-ed25519") + WireString(std::string(32, '\x01'));
  SshOption o{.name = "s", .server = "127.0.0.1", .port = 22, .username = "u", .password = "p"};
  o.host_key = {"ssh-ed25519 " + B64(blob) + " comment"};
  auto a = NewSsh(o);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ((*a)->Config().host_keys, std::vector<std::string>{blob});
  o.host_key.push_back("garbage");
  auto bad = NewSsh(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "parse host key :garbage");
}

TEST(SshEntry, PrivateKeyChecks) {
  const std::string locked = PemKey("secret");
  const struct {
    const char* name;
    std::string key;
    std::string pass;
    bool ok;
  } cases[] = {
      {"PEM", PemKey(""), "", true},
      {"PEM, passphrase not needed", PemKey(""), "extra", true},
      {"encrypted PEM", locked, "secret", true},
      {"encrypted PEM, wrong passphrase", locked, "wrong", false},
      {"encrypted PEM, no passphrase", locked, "", false},
      {"OpenSSH", OpenSshKey("none"), "", true},
      {"encrypted OpenSSH", OpenSshKey("aes256-ctr"), "secret", true},
      {"encrypted OpenSSH, no passphrase", OpenSshKey("aes256-ctr"), "", false},
      {"OpenSSH, no magic", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "",
       false},
      {"PRIVATE KEY framing only", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n", "", false},
  };
  for (const auto& c : cases) {
    SshOption o{.name = "s", .server = "127.0.0.1", .port = 22, .username = "u"};
    o.private_key = c.key;
    o.private_key_passphrase = c.pass;
    auto a = NewSsh(o);
    EXPECT_EQ(a.has_value(), c.ok) << c.name << (a ? "" : ": " + a.error().Text());
    if (a) {
      EXPECT_EQ((*a)->Config().private_key, c.key) << c.name;
    }
  }
}

TEST(SshEntry, PrivateKeyPathOutsideTheSafeFoldersIsRefused) {
  SshOption o{.name = "s", .server = "127.0.0.1", .port = 22, .username = "u"};
  o.private_key = "/nonexistent-norvane-folder/id_ed25519";
  auto a = NewSsh(o);
  ASSERT_FALSE(a.has_value());
  const auto detail = a.error().Detail<constant::NotSafePath>();
  ASSERT_NE(detail, nullptr) << a.error().Text();
  EXPECT_EQ(detail->path, o.private_key);
}

TEST(SshEntry, OffersNoUdpAndNoOtherDialer) {
  SshOption o{.name = "s", .server = "::1", .port = 22, .username = "u", .password = "p"};
  o.basic.tfo = true;
  o.basic.dialer_proxy = "front";
  auto a = NewSsh(o);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->Addr(), "[::1]:22");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::kSsh);
  EXPECT_FALSE((*a)->SupportUDP());
  EXPECT_EQ((*a)->SupportWithDialer(), constant::NetWork::kInvalid);
  EXPECT_FALSE((*a)->ProxyInfo().tfo);
  EXPECT_EQ((*a)->ProxyInfo().dialer_proxy, "front");
  auto md = std::make_shared<constant::Metadata>();
  auto packet = harlix::testing::RunTask((*a)->ListenPacketContext(Context::Background(), md));
  ASSERT_FALSE(packet.has_value());
  EXPECT_EQ(packet.error().Text(), "no support");
  component::dialer::Dialer dialer = component::dialer::NewDialer({});
  auto with = harlix::testing::RunTask((*a)->DialContextWithDialer(Context::Background(), dialer, md));
  ASSERT_FALSE(with.has_value());
  EXPECT_EQ(with.error().Text(), "no support");
  // Nothing is dialled before the first connection is asked for.
  EXPECT_EQ((*a)->Close(), Error());
}

TEST(SshEntry, ClientVersionText) {
  const std::regex form(R"(SSH-2\.0-OpenSSH_(7\.[0-9]|8\.[0-8]))");
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) {
    const std::string v = RandomSshClientVersion();
    EXPECT_TRUE(std::regex_match(v, form)) << v;
    seen.insert(v);
  }
  // Both majors and every minor are drawn.
  EXPECT_EQ(seen.size(), 19u);
}

}  // namespace
}  // namespace harlix::adapter::outbound
