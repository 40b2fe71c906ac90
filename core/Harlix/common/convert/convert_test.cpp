#include "Harlix/common/convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/convert/base64.h"
#include "Harlix/common/convert/rand.h"
#include "Harlix/log/logtest/log_lines.h"

namespace harlix::common::convert {
namespace {

using structure::List;
using structure::Map;
using structure::Value;

// Stands for any user agent of the list in expected maps.
constexpr const char* kAnyAgent = "<ua>";

// A value as sorted-key text, with a random user agent shown as <ua>, so
// failures print readably and key order does not matter.
std::string Text(const Value& v, const std::string& key = "") {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kString: {
      const auto agents = UserAgents();
      const bool listed = std::find(agents.begin(), agents.end(), v.AsString()) != agents.end();
      if (key == "User-Agent" && (listed || v.AsString() == kAnyAgent)) return kAnyAgent;
      return "\"" + v.AsString() + "\"";
    }
    case Value::Kind::kList: {
      std::string out = "[";
      for (const auto& item : v.AsList()) out += (out.size() > 1 ? ", " : "") + Text(item);
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::vector<std::string> parts;
      for (const auto& e : v.AsMap()) parts.push_back(e.key + ": " + Text(e.value, e.key));
      std::sort(parts.begin(), parts.end());
      std::string out = "{";
      for (const auto& p : parts) out += (out.size() > 1 ? ", " : "") + p;
      return out + "}";
    }
    default:
      return "<" + std::string(v.KindName()) + ">";
  }
}

std::string B64(std::string_view s) { return EncodeBase64With(s, Base64Alphabet::kStd, true); }

// The single proxy one line converts to, or nullopt when it is skipped.
std::optional<Map> One(const std::string& line) {
  auto out = ConvertsV2Ray(line);
  if (!out.has_value()) return std::nullopt;
  EXPECT_EQ(out->size(), 1u) << line;
  return out->front();
}

struct Case {
  const char* what;
  std::string line;
  std::optional<Map> want;  // nullopt: the line is skipped
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = One(c.line);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << Text(*got);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(Text(*got), Text(*c.want));
  }
}

TEST(ConvertTest, Shadowsocks) {
  RunCases({
      {"user information in base64, obfs plug-in",
       "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.test#HK%20A",
       Map{{"name", "HK A"},
           {"type", "ss"},
           {"server", "1.2.3.4"},
           {"port", "8388"},
           {"cipher", "aes-128-gcm"},
           {"password", "pass"},
           {"udp", true},
           {"plugin", "obfs"},
           {"plugin-opts", Map{{"mode", "http"}, {"host", "cdn.test"}}}}},
      {"plain user and password, IPv6 host, uot", "ss://chacha20-ietf-poly1305:s%3Ac@[::1]:443?uot=1#v6",
       Map{{"name", "v6"},
           {"type", "ss"},
           {"server", "::1"},
           {"port", "443"},
           {"cipher", "chacha20-ietf-poly1305"},
           {"password", "s:c"},
           {"udp", true},
           {"udp-over-tcp", true}}},
      {"v2ray plug-in with tls", "ss://aes-128-gcm:p@h.test:1?plugin=v2ray-plugin%3Btls%3Bhost%3Dw.test%3Bpath%3D%2Fws",
       Map{{"name", ""},
           {"type", "ss"},
           {"server", "h.test"},
           {"port", "1"},
           {"cipher", "aes-128-gcm"},
           {"password", "p"},
           {"udp", true},
           {"plugin", "v2ray-plugin"},
           {"plugin-opts", Map{{"mode", ""}, {"host", "w.test"}, {"path", "/ws"}, {"tls", true}}}}},
      {"plug-in text without options is left out", "ss://aes-128-gcm:p@h.test:1?plugin=obfs-local&udp-over-tcp=yes",
       Map{{"name", ""},
           {"type", "ss"},
           {"server", "h.test"},
           {"port", "1"},
           {"cipher", "aes-128-gcm"},
           {"password", "p"},
           {"udp", true}}},
      {"legacy whole-link base64 is parsed again", "ss://YWVzLTI1Ni1nY206cHdAMTAuMC4wLjE6NDQz#old",
       Map{{"name", "old"},
           {"type", "ss"},
           {"server", "10.0.0.1"},
           {"port", "443"},
           {"cipher", "aes-256-gcm"},
           {"password", "pw"},
           {"udp", true}}},
      {"decoded user information without a colon", "ss://bm9jb2xvbg==@h.test:1#x", std::nullopt},
      {"legacy form that is not base64", "ss://not*base64#x", std::nullopt},
      {"port that is not a number", "ss://aes-128-gcm:p@h.test:http#x", std::nullopt},
  });
}

TEST(ConvertTest, ShadowsocksR) {
  RunCases({
      {"six fields and parameters",
       "ssr://"
       "MS4yLjMuNDo4MDgwOmF1dGhfYWVzMTI4X21kNTphZXMtMTI4LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6Y0hjLz9yZW1hcmtzPVUxTlMmb2Jmc3B"
       "h"
       "cmFtPWJ5NWpiMjA=",
       Map{{"name", "SSR"},
           {"type", "ssr"},
           {"server", "1.2.3.4"},
           {"port", "8080"},
           {"cipher", "aes-128-cfb"},
           {"password", "pw"},
           {"obfs", "tls1.2_ticket_auth"},
           {"protocol", "auth_aes128_md5"},
           {"udp", true},
           {"obfs-param", "o.com"}}},
      {"five fields", "ssr://MS4yLjMuNDo4MDgwOm9yaWdpbjphZXMtMTI4LWNmYjpwbGFpbi8/cmVtYXJrcz0=", std::nullopt},
      {"seven fields", "ssr://MS4yLjMuNDo4MDgwOm9yaWdpbjphZXMtMTI4LWNmYjpwbGFpbjp4OmNIYy8/cmVtYXJrcz0=", std::nullopt},
      {"no parameters part", "ssr://MS4yLjMuNDo4MDgwOm9yaWdpbjphZXMtMTI4LWNmYjpwbGFpbjpjSGM=", std::nullopt},
      {"not base64", "ssr://%%%", std::nullopt},
  });
}

TEST(ConvertTest, VmessJson) {
  RunCases({
      {"ws with early data in the path",
       "vmess://" + B64(R"({"v":"2","ps":"J","add":"1.2.3.4","port":443,"id":"id-1","aid":"0","scy":"",)"
                        R"("net":"WS","host":"h.test","path":"/ws?ed=2048&x=1","tls":"TLS","sni":"s.test",)"
                        R"("alpn":"h2,http/1.1"})"),
       Map{{"name", "J"},
           {"type", "vmess"},
           {"server", "1.2.3.4"},
           {"port", 443},
           {"uuid", "id-1"},
           {"alterId", "0"},
           {"udp", true},
           {"xudp", true},
           {"tls", true},
           {"skip-cert-verify", false},
           {"cipher", "auto"},
           {"servername", "s.test"},
           {"alpn", List{"h2", "http/1.1"}},
           {"network", "ws"},
           {"ws-opts", Map{{"path", "/ws?x=1"},
                           {"headers", Map{{"Host", "h.test"}}},
                           {"max-early-data", 2048},
                           {"early-data-header-name", "Sec-WebSocket-Protocol"}}}}},
      {"httpupgrade whose ed is no number keeps its path",
       "vmess://" + B64(R"({"ps":"U","add":"a","port":"80","id":"i","net":"httpupgrade","path":"/u?ed=x"})"),
       Map{{"name", "U"},
           {"type", "vmess"},
           {"server", "a"},
           {"port", "80"},
           {"uuid", "i"},
           {"alterId", 0},
           {"udp", true},
           {"xudp", true},
           {"tls", false},
           {"skip-cert-verify", false},
           {"cipher", "auto"},
           {"network", "httpupgrade"},
           {"ws-opts", Map{{"path", "/u?ed=x"}, {"headers", Map{}}}}}},
      {"net http with type http",
       "vmess://" + B64(R"({"ps":"H","add":"a","port":1,"id":"i","scy":"none","net":"http","type":"http",)"
                        R"("host":"h.test","path":"/p"})"),
       Map{{"name", "H"},
           {"type", "vmess"},
           {"server", "a"},
           {"port", 1},
           {"uuid", "i"},
           {"alterId", 0},
           {"udp", true},
           {"xudp", true},
           {"tls", false},
           {"skip-cert-verify", false},
           {"cipher", "none"},
           {"network", "http"},
           {"http-opts", Map{{"path", List{"/p"}}, {"headers", Map{{"Host", List{"h.test"}}}}}}}},
      {"net http alone is h2",
       "vmess://" + B64(R"({"ps":"2","add":"a","port":1,"id":"i","net":"http","host":"h.test","path":"/p"})"),
       Map{{"name", "2"},
           {"type", "vmess"},
           {"server", "a"},
           {"port", 1},
           {"uuid", "i"},
           {"alterId", 0},
           {"udp", true},
           {"xudp", true},
           {"tls", false},
           {"skip-cert-verify", false},
           {"cipher", "auto"},
           {"network", "h2"},
           {"h2-opts", Map{{"host", List{"h.test"}}, {"path", "/p"}}}}},
      {"grpc", "vmess://" + B64(R"({"ps":"G","add":"a","port":1,"id":"i","net":"grpc","path":"svc"})"),
       Map{{"name", "G"},
           {"type", "vmess"},
           {"server", "a"},
           {"port", 1},
           {"uuid", "i"},
           {"alterId", 0},
           {"udp", true},
           {"xudp", true},
           {"tls", false},
           {"skip-cert-verify", false},
           {"cipher", "auto"},
           {"network", "grpc"},
           {"grpc-opts", Map{{"grpc-service-name", "svc"}}}}},
      {"no ps", "vmess://" + B64(R"({"add":"a","port":1,"id":"i"})"), std::nullopt},
      {"ps not a text", "vmess://" + B64(R"({"ps":7,"add":"a","port":1,"id":"i"})"), std::nullopt},
      {"not an object", "vmess://" + B64(R"(["ps"])"), std::nullopt},
  });
}

TEST(ConvertTest, VlessAndVmessLinks) {
  RunCases({
      {"vless reality over tcp",
       "vless://id-2@h.test:443?security=reality&pbk=PK&sid=01&sni=s.test&fp=firefox&flow=XTLS-RPRX-Vision"
       "&packetEncoding=packet&encryption=none#R",
       Map{{"name", "R"},
           {"type", "vless"},
           {"server", "h.test"},
           {"port", "443"},
           {"uuid", "id-2"},
           {"udp", true},
           {"tls", true},
           {"client-fingerprint", "firefox"},
           {"servername", "s.test"},
           {"reality-opts", Map{{"public-key", "PK"}, {"short-id", "01"}}},
           {"packet-addr", true},
           {"network", "tcp"},
           {"flow", "xtls-rprx-vision"},
           {"encryption", "none"}}},
      {"vless header type http",
       "vless://i@h.test:80?type=tcp&headerType=HTTP&path=%2Fp&host=a.test&method=GET&packetEncoding=none",
       Map{{"name", ""},
           {"type", "vless"},
           {"server", "h.test"},
           {"port", "80"},
           {"uuid", "i"},
           {"udp", true},
           {"network", "http"},
           {"http-opts", Map{{"path", List{"/p"}}, {"headers", Map{{"Host", List{"a.test"}}}}, {"method", "GET"}}}}},
      {"vless type http is h2", "vless://i@h.test:80?type=http&security=tls&alpn=h2#h",
       Map{{"name", "h"},
           {"type", "vless"},
           {"server", "h.test"},
           {"port", "80"},
           {"uuid", "i"},
           {"udp", true},
           {"tls", true},
           {"client-fingerprint", "chrome"},
           {"alpn", List{"h2"}},
           {"xudp", true},
           {"network", "h2"},
           {"h2-opts", Map{{"path", "/"}}}}},
      {"vless ws with early data", "vless://i@h.test:443?type=ws&path=%2Fws&host=w.test&ed=2048#w",
       Map{{"name", "w"},
           {"type", "vless"},
           {"server", "h.test"},
           {"port", "443"},
           {"uuid", "i"},
           {"udp", true},
           {"xudp", true},
           {"network", "ws"},
           {"ws-opts", Map{{"headers", Map{{"User-Agent", kAnyAgent}, {"Host", "w.test"}}},
                           {"path", "/ws"},
                           {"max-early-data", 2048},
                           {"early-data-header-name", "Sec-WebSocket-Protocol"}}}}},
      {"vmess link with grpc",
       "vmess://id-3@h.test:8443?type=grpc&serviceName=svc&security=tls&encryption=aes-128-gcm#U",
       Map{{"name", "U"},
           {"type", "vmess"},
           {"server", "h.test"},
           {"port", "8443"},
           {"uuid", "id-3"},
           {"udp", true},
           {"tls", true},
           {"client-fingerprint", "chrome"},
           {"xudp", true},
           {"network", "grpc"},
           {"grpc-opts", Map{{"grpc-service-name", "svc"}}},
           {"alterId", 0},
           {"cipher", "aes-128-gcm"}}},
  });
  // The user agent is one of the list.
  auto ws = One("vless://i@h.test:443?type=httpupgrade&ed=1#w");
  ASSERT_TRUE(ws.has_value());
  const auto& opts = ws->Find("ws-opts")->AsMap();
  EXPECT_EQ(Text(*opts.Find("headers")->AsMap().Find("User-Agent"), "User-Agent"), kAnyAgent);
  EXPECT_TRUE(opts.Find("v2ray-http-upgrade-fast-open")->AsBool());
  EXPECT_EQ(opts.Find("max-early-data"), nullptr);
}

TEST(ConvertTest, UnreadableVLinksAreLoggedWithoutCredentials) {
  struct Bad {
    std::string line;
    std::string want_log;
  };
  const std::vector<Bad> cases = {
      {"vless://secret-id@h.test?type=tcp#x", "error:url.Port() is empty line:vless://***@h.test?type=tcp#x"},
      {"vless://secret-id@:443#x", "error:url.Hostname() is empty line:vless://***@:443#x"},
      {"vless://secret-id@h.test:x?type=tcp#x",
       R"(error:parse "vless://***@h.test:x?type=tcp#x": invalid port ":x" after host line:vless://***@h.test:x?type=tcp#x)"},
      {"vmess://secret-id@h.test:1?type=ws&ed=abc#x",
       R"(error:bad WebSocket max early data size: strconv.Atoi: parsing "abc": invalid syntax line:vmess://***@h.test:1?type=ws&ed=abc#x)"},
  };
  for (const auto& c : cases) {
    log::logtest::LogLines lines;
    auto out = ConvertsV2Ray(c.line);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(lines.WaitFor("error:"), c.want_log);
  }
}

TEST(ConvertTest, OtherSchemes) {
  RunCases({
      {"trojan with allowInsecure yes is verified",
       "trojan://pw@h.test:443?allowInsecure=yes&sni=s.test&type=WS&path=%2Ft&alpn=h2,http/1.1#T",
       Map{{"name", "T"},
           {"type", "trojan"},
           {"server", "h.test"},
           {"port", "443"},
           {"password", "pw"},
           {"udp", true},
           {"skip-cert-verify", false},
           {"sni", "s.test"},
           {"alpn", List{"h2", "http/1.1"}},
           {"network", "ws"},
           {"ws-opts", Map{{"path", "/t"}, {"headers", Map{{"User-Agent", kAnyAgent}}}}},
           {"client-fingerprint", "chrome"}}},
      {"trojan grpc, allowInsecure true", "trojan://pw@h.test:443?allowInsecure=True&type=grpc&serviceName=g&fp=ios",
       Map{{"name", ""},
           {"type", "trojan"},
           {"server", "h.test"},
           {"port", "443"},
           {"password", "pw"},
           {"udp", true},
           {"skip-cert-verify", true},
           {"network", "grpc"},
           {"grpc-opts", Map{{"grpc-service-name", "g"}}},
           {"client-fingerprint", "ios"}}},
      {"hysteria",
       "hysteria://h.test:443?peer=p.test&auth=A&upmbps=10&down=50&insecure=t&protocol=udp&obfs=xplus&alpn=h3#H",
       Map{{"name", "H"},
           {"type", "hysteria"},
           {"server", "h.test"},
           {"port", "443"},
           {"sni", "p.test"},
           {"obfs", "xplus"},
           {"alpn", List{"h3"}},
           {"auth_str", "A"},
           {"protocol", "udp"},
           {"up", "10"},
           {"down", "50"},
           {"skip-cert-verify", true}}},
      {"hy2 without a port", "hy2://secret@h.test/?sni=s.test&obfs=salamander&obfs-password=op&pinSHA256=AB#Y",
       Map{{"name", "Y"},
           {"type", "hysteria2"},
           {"server", "h.test"},
           {"port", "443"},
           {"obfs", "salamander"},
           {"obfs-password", "op"},
           {"sni", "s.test"},
           {"skip-cert-verify", false},
           {"password", "secret"},
           {"fingerprint", "AB"},
           {"down", ""},
           {"up", ""}}},
      {"hysteria2 with user and password, no user information at all",
       "hysteria2://h.test:8443?insecure=1&alpn=h3&up=20&down=100",
       Map{{"name", ""},
           {"type", "hysteria2"},
           {"server", "h.test"},
           {"port", "8443"},
           {"obfs", ""},
           {"obfs-password", ""},
           {"sni", ""},
           {"skip-cert-verify", true},
           {"alpn", List{"h3"}},
           {"fingerprint", ""},
           {"down", "100"},
           {"up", "20"}}},
      {"tuic with a password",
       "tuic://id-4:pw@h.test:443?congestion_control=bbr&alpn=h3,spdy&udp_relay_mode=native&disable_sni=1#T",
       Map{{"name", "T"},
           {"type", "tuic"},
           {"server", "h.test"},
           {"port", "443"},
           {"udp", true},
           {"uuid", "id-4"},
           {"password", "pw"},
           {"congestion-controller", "bbr"},
           {"alpn", List{"h3", "spdy"}},
           {"udp-relay-mode", "native"},
           {"disable-sni", true}}},
      {"tuic with a token", "tuic://tok@h.test:443?sni=s.test&disable_sni=true",
       Map{{"name", ""},
           {"type", "tuic"},
           {"server", "h.test"},
           {"port", "443"},
           {"udp", true},
           {"token", "tok"},
           {"sni", "s.test"}}},
      {"anytls named by its address", "anytls://pw@h.test:443?sni=s.test&insecure=1&hpkp=FP",
       Map{{"name", "h.test:443"},
           {"type", "anytls"},
           {"server", "h.test"},
           {"port", "443"},
           {"password", "pw"},
           {"sni", "s.test"},
           {"fingerprint", "FP"},
           {"skip-cert-verify", true},
           {"udp", true}}},
      {"anytls password part wins, insecure other than 1", "anytls://user:pw@h.test:443?insecure=true#A",
       Map{{"name", "A"},
           {"type", "anytls"},
           {"server", "h.test"},
           {"port", "443"},
           {"password", "pw"},
           {"sni", ""},
           {"fingerprint", ""},
           {"skip-cert-verify", false},
           {"udp", true}}},
      {"anytls without a port", "anytls://pw@h.test#A", std::nullopt},
      {"https with escaped credentials", "https://user:p%40ss%3Aw@h.test:8443#P",
       Map{{"name", "P"},
           {"type", "http"},
           {"server", "h.test"},
           {"port", "8443"},
           {"username", "user"},
           {"password", "p@ss:w"},
           {"skip-cert-verify", true},
           {"tls", true}}},
      {"socks5h with base64 credentials", "socks5h://dTpw@127.0.0.1:1080",
       Map{{"name", "127.0.0.1:1080"},
           {"type", "socks5"},
           {"server", "127.0.0.1"},
           {"port", "1080"},
           {"username", "u"},
           {"password", "p"},
           {"skip-cert-verify", true}}},
      {"socks with three base64 pieces keeps only the user",
       "socks://" + EncodeBase64With("a:b:c", Base64Alphabet::kStd, false) + "@[::1]:1080#S",
       Map{{"name", "S"},
           {"type", "socks5"},
           {"server", "::1"},
           {"port", "1080"},
           {"username", "a"},
           {"password", ""},
           {"skip-cert-verify", true}}},
      {"plain http without credentials", "HTTP://h.test:3128",
       Map{{"name", "h.test:3128"},
           {"type", "http"},
           {"server", "h.test"},
           {"port", "3128"},
           {"skip-cert-verify", true}}},
      {"http without a port", "http://h.test#x", std::nullopt},
      {"unknown scheme", "wireguard://k@h.test:51820#w", std::nullopt},
  });
}

TEST(ConvertTest, NamesAreMadeUnique) {
  auto out = ConvertsV2Ray(
      "socks5://127.0.0.1:1#HK\n"
      "http://127.0.0.1:2#HK\n"
      "trojan://p@h.test:3\n"
      "socks5://127.0.0.1:4#HK\n"
      "trojan://p@h.test:5\n");
  ASSERT_TRUE(out.has_value());
  std::vector<std::string> names;
  for (const auto& m : *out) names.push_back(m.Find("name")->AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"HK", "HK-01", "", "HK-02", "-01"}));
}

// A name of bytes that are no UTF-8 is kept, readable; a server that no
// host name could be is refused with the line named (credentials hidden),
// and the other links still convert.
TEST(ConvertTest, NamesBecomeValidTextAndServersMustBeHostNames) {
  auto out = ConvertsV2Ray("trojan://pw@127.0.0.1:1#%ff%fe\ntrojan://pw@127.0.0.1:2#ok\n");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(out->front().Find("name")->AsString(), "\xEF\xBF\xBD\xEF\xBF\xBD");

  const auto vmess = [](std::string_view add) {
    nlohmann::json j = {{"ps", "v"}, {"add", std::string(add)}, {"port", "80"}, {"id", "secret-id"}};
    return "vmess://" + B64(j.dump());
  };
  for (const std::string& server :
       {std::string("a b.test"), std::string("a\0b.test", 8), std::string("a.test\r\nX: 1")}) {
    SCOPED_TRACE(server);
    log::logtest::LogLines lines;
    auto got = ConvertsV2Ray(vmess(server) + "\ntrojan://pw@127.0.0.1:2#ok\n");
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().Find("name")->AsString(), "ok");
    const std::string line = lines.WaitFor("error:server");
    EXPECT_NE(line.find("is not a host name line:vmess://"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-id"), std::string::npos) << line;
  }
}

TEST(ConvertTest, WholeDocument) {
  const std::string links =
      "ss://aes-128-gcm:p@h.test:1#a\r\n"
      "  \n"
      "not a link\n"
      "trojan://p@h.test:443#b   \n"
      "hy2://p@h.test#c";
  // Standard base64 with a line break every 76 characters, as mail-style
  // encoders write it.
  std::string wrapped = B64(links);
  for (size_t i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, "\n");
  wrapped += "\n";
  for (const std::string& body : {links, wrapped, EncodeBase64With(links, Base64Alphabet::kStd, false)}) {
    auto out = ConvertsV2Ray(body);
    ASSERT_TRUE(out.has_value()) << body;
    std::vector<std::string> names;
    for (const auto& m : *out) names.push_back(m.Find("name")->AsString());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"})) << body;
  }
  for (const std::string& body : {std::string("line one\nline two\n"), std::string(""), B64("nothing here")}) {
    auto out = ConvertsV2Ray(body);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), "convert v2ray subscribe error: format invalid");
  }
}

}  // namespace
}  // namespace harlix::common::convert
