#include "app/panel/proxy_link_parser.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace norvane::panel {
namespace {

std::string b64(std::string_view text) {
  return QByteArray(text.data(), qsizetype(text.size())).toBase64().toStdString();
}
std::string b64url(std::string_view text) {
  return QByteArray(text.data(), qsizetype(text.size()))
      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
      .toStdString();
}

const std::string kRealityKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";

struct LinkCase {
  const char* what;
  std::string link;
  std::string entry;  // the expected entry as JSON text (key order checked), or "none"
};

TEST(ProxyLinkParser, RealShapedLinksOfEveryScheme) {
  const LinkCase cases[] = {
      {"vmess JSON form with ws, TLS, ALPN and fingerprint",
       "vmess://" + b64(R"({"v":"2","ps":"HK 01","add":"hk.example.com","port":443,)"
                        R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","scy":"","net":"ws","type":"none",)"
                        R"("host":"cdn.example.com","path":"/ray","tls":"tls","sni":"hk.example.com",)"
                        R"("alpn":"h2, http/1.1","fp":"chrome"})"),
       R"({"name":"HK 01","type":"vmess","server":"hk.example.com","port":443,
           "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"auto","udp":true,"network":"ws",
           "tls":true,"servername":"hk.example.com","alpn":["h2","http/1.1"],"client-fingerprint":"chrome",
           "ws-opts":{"path":"/ray","headers":{"Host":"cdn.example.com"}}})"},
      {"vmess JSON form with grpc: the service name from path, URL-safe Base64 without padding",
       "vmess://" + b64url(R"({"add":"1.2.3.4","port":"8443","id":"u1","aid":2,"scy":"aes-128-gcm","net":"grpc",)"
                           R"("path":" svc ","tls":"none"})"),
       R"({"name":"vmess-1.2.3.4:8443","type":"vmess","server":"1.2.3.4","port":8443,"uuid":"u1","alterId":2,
           "cipher":"aes-128-gcm","udp":true,"network":"grpc","grpc-opts":{"grpc-service-name":"svc"}})"},
      {"vmess that is not Base64 JSON reads in the URI form", "vmess://u2@Example.com:443?type=tcp&security=none#plain",
       R"({"name":"plain","type":"vmess","server":"example.com","port":443,"udp":true,"uuid":"u2","cipher":"auto",
           "alterId":0})"},
      {"vmess JSON without an id", "vmess://" + b64(R"({"add":"a","port":1})"), "none"},
      {"vmess Base64 of broken JSON", "vmess://" + b64("{\"add\":"), "none"},
      {"vless REALITY with vision flow: only the given REALITY parameters",
       "vless://5f1a3c2e-0000-4000-8000-000000000001@203.0.113.7:443?encryption=none&flow=xtls-rprx-vision"
       "&security=reality&sni=www.microsoft.com&fp=chrome&pbk=" +
           kRealityKey + "&sid=6ba85179e30d4fc2&type=tcp&headerType=none#JP%20Reality",
       R"({"name":"JP Reality","type":"vless","server":"203.0.113.7","port":443,"udp":true,
           "uuid":"5f1a3c2e-0000-4000-8000-000000000001","tls":true,"servername":"www.microsoft.com",
           "client-fingerprint":"chrome","flow":"xtls-rprx-vision","encryption":"none",
           "reality-opts":{"public-key":")" +
           kRealityKey + R"(","short-id":"6ba85179e30d4fc2"}})"},
      {"vless REALITY with spider path and no short id",
       "vless://u3@example.com:8443?security=REALITY&pbk=" + kRealityKey + "&spx=%2Fsearch%3Fq%3D1",
       R"({"name":"vless-example.com:8443","type":"vless","server":"example.com","port":8443,"udp":true,"uuid":"u3",
           "tls":true,"reality-opts":{"public-key":")" +
           kRealityKey + R"(","spider-x":"/search?q=1"}})"},
      {"vless over ws with TLS to an IPv6 server, escaped path, insecure flag",
       "vless://u4@[2001:db8::1]:8443?security=tls&type=ws&host=cdn.example.com&path=%2Fws%3Fed%3D2048"
       "&alpn=h2,http/1.1&allowInsecure=1&peer=p.example.com",
       R"({"name":"vless-2001:db8::1:8443","type":"vless","server":"2001:db8::1","port":8443,"udp":true,
           "uuid":"u4","tls":true,"servername":"p.example.com","skip-cert-verify":true,
           "alpn":["h2","http/1.1"],"network":"ws","ws-opts":{"path":"/ws?ed=2048",
           "headers":{"Host":"cdn.example.com"}}})"},
      {"a ws link without a path gets /", "vless://u5@example.com:80?type=ws#w",
       R"({"name":"w","type":"vless","server":"example.com","port":80,"udp":true,"uuid":"u5","network":"ws",
           "ws-opts":{"path":"/"}})"},
      {"vless grpc", "vless://u6@example.com:443?security=tls&type=grpc&serviceName=mygrpc&insecure=no#g",
       R"({"name":"g","type":"vless","server":"example.com","port":443,"udp":true,"uuid":"u6","tls":true,
           "network":"grpc","grpc-opts":{"grpc-service-name":"mygrpc"}})"},
      {"vless without a port", "vless://u7@example.com?type=ws", "none"},
      {"vless with port 0", "vless://u7@example.com:0", "none"},
      {"vless with a port that is no number", "vless://u7@example.com:44x", "none"},
      {"vless without user info", "vless://example.com:443", "none"},
      {"trojan without security has TLS", "trojan://p%40ss@example.com:443?sni=t.example.com#T",
       R"({"name":"T","type":"trojan","server":"example.com","port":443,"udp":true,"password":"p@ss",
           "sni":"t.example.com","tls":true})"},
      {"trojan with security none has no TLS", "trojan://pw@example.com:443?security=none",
       R"({"name":"trojan-example.com:443","type":"trojan","server":"example.com","port":443,"udp":true,
           "password":"pw","tls":false})"},
      {"trojan over h2", "trojan://pw@example.com:443?security=tls&type=h2&host=a.example.com&path=/h2",
       R"({"name":"trojan-example.com:443","type":"trojan","server":"example.com","port":443,"udp":true,
           "password":"pw","tls":true,"network":"h2","http-opts":{"path":["/h2"],"host":["a.example.com"]}})"},
      {"ss with Base64 user info", "ss://" + b64url("aes-256-gcm:pass") + "@1.2.3.4:8388#SS1",
       R"({"name":"SS1","type":"ss","server":"1.2.3.4","port":8388,"cipher":"aes-256-gcm","password":"pass",
           "udp":true})"},
      {"ss in the older all-encoded form", "ss://" + b64("aes-256-gcm:pass@1.2.3.4:8388") + "#SS1",
       R"({"name":"SS1","type":"ss","server":"1.2.3.4","port":8388,"cipher":"aes-256-gcm","password":"pass",
           "udp":true})"},
      {"ss with plain user info and a plug-in",
       "ss://chacha20-ietf-poly1305:p%3Aw@example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.bing.com"
       "%3Bbad%3B%3Dx#O",
       R"({"name":"O","type":"ss","server":"example.com","port":8388,"cipher":"chacha20-ietf-poly1305",
           "password":"p:w","udp":true,"plugin":"obfs-local","plugin-opts":{"obfs":"http",
           "obfs-host":"www.bing.com"}})"},
      {"ss whose user info has no colon after decoding", "ss://" + b64url("nocolon") + "@1.2.3.4:8388", "none"},
      {"ss older form without @", "ss://" + b64("aes-256-gcm:pass"), "none"},
      {"ssr with an IPv6 server and parameters",
       "ssr://" + b64url("2001:db8::2:8989:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + b64url("pw") +
                         "/?remarks=" + b64url("SSR 6") + "&obfsparam=" + b64url("bing.com") + "&protoparam="),
       R"({"name":"SSR 6","type":"ssr","server":"2001:db8::2","port":8989,"cipher":"aes-256-cfb","password":"pw",
           "protocol":"auth_aes128_md5","obfs":"tls1.2_ticket_auth","udp":true,"obfs-param":"bing.com"})"},
      {"ssr whose main part has 5 pieces", "ssr://" + b64url("1.2.3.4:8989:origin:aes-256-cfb:" + b64url("pw")),
       "none"},
      {"ssr with an unreadable password", "ssr://" + b64url("1.2.3.4:8989:origin:rc4:plain:!!!"), "none"},
      {"hy2 with sni winning over peer",
       "hy2://pass@example.com:8443?sni=a.example.com&peer=b.example.com&insecure=1&obfs=salamander"
       "&obfs-password=x&alpn=h3#H",
       R"({"name":"H","type":"hysteria2","server":"example.com","port":8443,"password":"pass","udp":true,
           "sni":"a.example.com","skip-cert-verify":true,"obfs":"salamander","obfs-password":"x","alpn":["h3"]})"},
      {"hysteria2 prefix gives the same entry",
       "hysteria2://pass@example.com:8443?sni=a.example.com&peer=b.example.com&insecure=1&obfs=salamander"
       "&obfs-password=x&alpn=h3#H",
       R"({"name":"H","type":"hysteria2","server":"example.com","port":8443,"password":"pass","udp":true,
           "sni":"a.example.com","skip-cert-verify":true,"obfs":"salamander","obfs-password":"x","alpn":["h3"]})"},
      {"hy2 password from the query, up and down", "hy2://example.com:443?password=q&up=50&down=100",
       R"({"name":"hy2-example.com:443","type":"hysteria2","server":"example.com","port":443,"password":"q",
           "udp":true,"up":"50","down":"100"})"},
      {"hy2 without any password", "hy2://example.com:443", "none"},
      {"hysteria with peer winning over sni",
       "hysteria://example.com:443?auth=secret&peer=p.example.com&sni=s.example.com&protocol=udp&up=100&down=200"
       "&alpn=h3&obfs=xplus",
       R"({"name":"hy-example.com:443","type":"hysteria","server":"example.com","port":443,"auth-str":"secret",
           "udp":true,"sni":"p.example.com","alpn":["h3"],"protocol":"udp","obfs":"xplus","up":"100",
           "down":"200"})"},
      {"tuic v5",
       "tuic://uuid:pw@example.com:443?sni=t.example.com&alpn=h3&congestion_control=bbr&udp_relay_mode=native"
       "&disable_sni=0&allowInsecure=true",
       R"({"name":"tuic-example.com:443","type":"tuic","server":"example.com","port":443,"uuid":"uuid",
           "password":"pw","udp":true,"sni":"t.example.com","alpn":["h3"],"congestion-controller":"bbr",
           "udp-relay-mode":"native","skip-cert-verify":true})"},
      {"tuic whose user info has no colon", "tuic://uuidonly@example.com:443", "none"},
      {"a scheme outside the list", "socks5://user:pass@127.0.0.1:1080", "none"},
      {"a blank link", "   ", "none"},
      // Bad UTF-8: raw bytes are replaced, escapes that decode to no UTF-8
      // are kept as written where a raw fallback exists, and make the link
      // unreadable in the query.
      {"raw bytes that are no UTF-8 in the name",
       "trojan://pw@example.com:443#\xff\xfe"
       "Bad",
       R"({"name":"��Bad","type":"trojan","server":"example.com","port":443,"udp":true,"password":"pw",
           "tls":true})"},
      {"an escape that is no UTF-8 in the name", "trojan://pw@example.com:443#%FFname",
       R"({"name":"%FFname","type":"trojan","server":"example.com","port":443,"udp":true,"password":"pw",
           "tls":true})"},
      {"an escape that is no UTF-8 in the password", "trojan://%C3%28@example.com:443",
       R"({"name":"trojan-example.com:443","type":"trojan","server":"example.com","port":443,"udp":true,
           "password":"%C3%28","tls":true})"},
      {"an escape that is no UTF-8 in the query", "trojan://pw@example.com:443?sni=%FF", "none"},
      {"no UTF-8 inside Base64 JSON", "vmess://" + b64("{\"ps\":\"\xc3\x28\",\"add\":\"a.b\",\"port\":1,\"id\":\"u\"}"),
       R"({"name":"�(","type":"vmess","server":"a.b","port":1,"uuid":"u","alterId":0,"cipher":"auto",
           "udp":true})"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Json> entry = ProxyLinkParser::parse(c.link);
    if (c.entry == "none") {
      EXPECT_FALSE(entry) << entry->dump();
      continue;
    }
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->dump(), Json::parse(c.entry).dump());
  }
}

TEST(ProxyLinkParser, ManyLinksGetUniqueNamesAndUnreadableOnesAreSkipped) {
  const std::string n = "trojan://pw@example.com:443#N";
  const std::vector<Json> entries =
      ProxyLinkParser::parseAll({"garbage", n, "  " + n + "  ", "vless://broken", n, "hy2://pw@h.example.com:1#N-2"});
  std::vector<std::string> names;
  for (const Json& e : entries) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"N", "N-2", "N-3", "N-2-2"}));
}

}  // namespace
}  // namespace norvane::panel
