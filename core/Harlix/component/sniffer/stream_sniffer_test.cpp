/*
 * Checks the HTTP and TLS sniffers on input built in memory, along with the ports they accept.
 * Text turns each result into one string, so that names and errors fit into the same tables of
 * expected values. For TLS, small builders nest into each other: Sni and Ext make extensions,
 * Hello puts them into a handshake message, and Record adds the record header. Some tests then
 * damage single bytes of a built message at fixed offsets, so those offsets depend on the layout
 * Hello produces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/component/sniffer/http_sniffer.h"
#include "Harlix/component/sniffer/tls_sniffer.h"

namespace harlix::component::sniffer {
namespace {

// The view does not own the bytes; the string has to outlive the call that uses it.
std::span<const std::byte> B(std::string_view s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

// The leading sign keeps a found but empty name ("=") apart from an error.
std::string Text(const Result<std::string>& r) { return r ? "=" + *r : "!" + r.error().Text(); }

TEST(HTTPSnifferTest, HostHeaderCases) {
  // "GETX" passes because only the start of the data is compared with a method. In the case with "
  // Host: a" the leading space makes the key differ from "host", so the next line supplies the
  // answer. A bare "get" matches a method but has no line to search.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "=example.com"},
      {"get", "!not enough information for making a decision"},
      {"put", "!not enough information for making a decision"},  // shorter than "post"
      {"GETX / HTTP/1.1\nHost: a.b\n\n", "=a.b"},
      {"BREW / HTTP/1.1\nHost: a.b\n\n", "!not an HTTP method"},
      {"GET / HTTP/1.1\n Host: a\nHOST: A.B:8080\n\n", "=a.b"},
      {"GET / HTTP/1.1\r\nX: y\r\n\r\nHost: body.test\r\n", "=body.test"},  // CR LF blank line is not empty
      {"GET / HTTP/1.1\nX: y\n\nHost: body.test\n", "!not enough information for making a decision"},
      {"GET / HTTP/1.1\nHost: [::1]\n\n", "!host is ip"},
      {"GET / HTTP/1.1\nHost: 1.2.3.4\n\n", "!host is ip"},
      {"GET / HTTP/1.1\nHost: 1.2.3.4:80\n\n", "!host is ip"},
      {"GET / HTTP/1.1\nHost: ::1\n\n", "!address ::1: too many colons in address"},
      {"POST /x HTTP/1.1\nContent-Length: 0\n", "!not enough information for making a decision"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(Text(SniffHTTP(B(data))), want) << data;
}

// A ClientHello handshake message with the given extensions block contents.
std::vector<std::uint8_t> Hello(const std::vector<std::uint8_t>& extensions, std::uint8_t session = 0) {
  std::vector<std::uint8_t> body = {3, 3};
  body.resize(body.size() + 32, 0x11);
  // The session length follows 2 version and 32 random bytes. With the 4-byte message header that
  // is offset 38 of the finished message.
  body.push_back(session);
  body.resize(body.size() + session, 0x22);
  // One cipher suite of two bytes, then one compression method, which is null.
  body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0});
  body.push_back(static_cast<std::uint8_t>(extensions.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(extensions.size()));
  body.insert(body.end(), extensions.begin(), extensions.end());
  // Message type 1 and a three-byte length whose top byte is fixed at 0, so the body must stay
  // below 65536 bytes.
  std::vector<std::uint8_t> m = {1, 0, static_cast<std::uint8_t>(body.size() >> 8),
                                 static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::vector<std::uint8_t> Ext(std::uint16_t type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> e = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                 static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// A server-name extension holding one name of `name_type`.
std::vector<std::uint8_t> Sni(std::string_view name, std::uint8_t name_type = 0) {
  // The lengths here are written as one byte after a zero, so a name can have at most 252 bytes
  // for the entry to fit into 255.
  std::vector<std::uint8_t> entry = {name_type, 0, static_cast<std::uint8_t>(name.size())};
  entry.insert(entry.end(), name.begin(), name.end());
  std::vector<std::uint8_t> list = {0, static_cast<std::uint8_t>(entry.size())};
  list.insert(list.end(), entry.begin(), entry.end());
  return Ext(0, list);
}

std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Record(const std::vector<std::uint8_t>& m) {
  // Type 22 is a handshake record; the version and the two-byte payload length complete the 5-byte
  // header.
  std::string r = {22, 3, 1, static_cast<char>(m.size() >> 8), static_cast<char>(m.size())};
  r.append(m.begin(), m.end());
  return r;
}

TEST(TLSSnifferTest, ClientHelloCases) {
  // An unrelated extension that the parser has to step over, placed before or after the server
  // name.
  const std::vector<std::uint8_t> other = Ext(10, {0, 2, 0, 29});
  // The first case shows that the name's upper and lower case is kept, unlike in the HTTP sniffer.
  // A name with a trailing dot is refused, while an empty one is returned as it is.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {Hello(Cat(other, Sni("Sni.Example"))), "=Sni.Example"},
      {Hello(Sni("a.b", 0), 32), "=a.b"},
      {Hello(Sni("a.b.")), "!not client hello"},
      {Hello(Sni("")), "="},
      {Hello(Cat(Sni("x", 1), other)), "!not TLS header"},  // no host-name entry
      {Hello({}), "!not TLS header"},
      {Hello({0, 1}), "!not client hello"},
      {Hello(Ext(0, {0, 9, 0})), "!not client hello"},
      {std::vector<std::uint8_t>(41, 0), "!not enough information for making a decision"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(Text(ReadClientHello(m)), want) << want;

  auto bad_session = Hello(Sni("a.b"));
  // Offset 38 is the session ID length, and 33 is one more than TLS allows.
  bad_session[38] = 33;
  EXPECT_EQ(Text(ReadClientHello(bad_session)), "!not enough information for making a decision");
  auto odd_suites = Hello(Sni("a.b"));
  // With an empty session ID, offset 40 is the low byte of the cipher suites' length; 3 is odd,
  // but each suite takes two bytes.
  odd_suites[40] = 3;
  EXPECT_EQ(Text(ReadClientHello(odd_suites)), "!not client hello");
  auto wrong_ext_len = Hello(Sni("a.b"));
  // The extra byte makes the stored extensions length one less than what follows it.
  wrong_ext_len.push_back(0);
  EXPECT_EQ(Text(ReadClientHello(wrong_ext_len)), "!not client hello");
}

TEST(TLSSnifferTest, RecordLayer) {
  EXPECT_EQ(Text(SniffTLS(B(Record(Hello(Sni("r.test")))))), "=r.test");
  EXPECT_EQ(Text(SniffTLS(B("\x16\x03"))), "!not enough information for making a decision");
  // Type 0x17 is application data. The explicit size 6 is needed because the literal contains a
  // zero byte.
  EXPECT_EQ(Text(SniffTLS(B(std::string("\x17\x03\x03\x00\x01x", 6)))), "!not TLS header");
  // 0x0258 is 600; with the 5-byte record header the sniffer needs 605 bytes and reports that
  // number in the error's detail.
  std::string partial = {22, 3, 1, 0x02, 0x58};  // a record of 600 bytes
  partial.resize(100, 'x');
  auto r = SniffTLS(B(partial));
  ASSERT_FALSE(r);
  auto need = r.error().Detail<NeedAtLeast>();
  ASSERT_TRUE(need);
  EXPECT_EQ(need->length, 605u);
  EXPECT_EQ(r.error().Text(), "not enough information for making a decision, need at least length: 605");
}

TEST(SnifferPortsTest, EmptyListMeansTheProtocolsPort) {
  EXPECT_TRUE(TLSSniffer({}).SupportPort(443));
  EXPECT_FALSE(TLSSniffer({}).SupportPort(8443));
  EXPECT_TRUE(HTTPSniffer({}).SupportPort(80));
  // Both ends of a range belong to it, and a given list replaces the default port 80.
  HTTPSniffer ranged(PortRanges{{8000, 8080}});
  EXPECT_TRUE(ranged.SupportPort(8000));
  EXPECT_TRUE(ranged.SupportPort(8080));
  EXPECT_FALSE(ranged.SupportPort(80));
}

}  // namespace
}  // namespace harlix::component::sniffer
