/*
 * Exercises the control interface's request handling from its parts up to the whole. String
 * comparison, authentication, origin matching and the local-request check are called directly;
 * then a Router is driven through Serve, and finally the configuration patch handler runs against
 * the process-wide settings engine. Requests are built in memory by one helper, and BlockOn runs
 * each coroutine to its end. The last test changes the shared engine and does not restore it, so
 * later readers in the same process see its values.
 */
#include "Harlix/hub/route/router.h"

#include <gtest/gtest.h>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/hub/route/answer.h"
#include "Harlix/hub/route/handlers.h"

namespace harlix::hub::route {
namespace {

Request Req(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.query = std::move(query);
  r.local_address = "127.0.0.1:9090";
  return r;
}

TEST(SafeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(safeEqual("secret", "secret"));
  EXPECT_TRUE(safeEqual("", ""));
  // Equal lengths with only the last character different, so a comparison that stops short would
  // fail here. The next two give a bare prefix on either side, since a length mismatch must fail
  // in both directions.
  EXPECT_FALSE(safeEqual("secret", "secreT"));
  EXPECT_FALSE(safeEqual("secret", "secre"));
  EXPECT_FALSE(safeEqual("secre", "secret"));
}

TEST(Authentication, BearerAndWebSocketToken) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    bool pass;
  };
  // On an upgrade a non-empty query token decides alone: "wrong" fails despite a good header,
  // while an empty one falls back to the header. The last row spells the value "WebSocket", which
  // does not count as an upgrade, so the right query token is ignored and "Bearer x" is refused.
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer s"}}, "", true},
      {{{"Authorization", "bearer s"}}, "", false},
      {{{"Authorization", "Bearer"}}, "", false},
      {{{"Authorization", "Bearer s2"}}, "", false},
      {{}, "token=s", false},  // the token counts only for WebSocket upgrades
      {{{"Upgrade", "websocket"}}, "token=s", true},
      {{{"Upgrade", "websocket"}, {"Authorization", "Bearer s"}}, "token=wrong", false},
      {{{"Upgrade", "websocket"}, {"Authorization", "Bearer s"}}, "token=", true},
      {{{"Upgrade", "WebSocket"}, {"Authorization", "Bearer x"}}, "token=s", false},
  };
  for (const auto& c : cases) {
    Request r = Req("GET", "/", c.headers, c.query);
    auto refused = authentication(r, "s");
    EXPECT_EQ(!refused.has_value(), c.pass) << c.query;
    if (refused) {
      EXPECT_EQ(refused->status, 401);
      EXPECT_EQ(refused->body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
}

TEST(Cors, OriginPatterns) {
  EXPECT_TRUE(OriginAllowed({}, "http://any"));
  EXPECT_TRUE(OriginAllowed({"*"}, "http://any"));
  // The wildcard stands for "ui" and letter case is ignored; the next line keeps the host but
  // changes the scheme, which is part of the pattern.
  EXPECT_TRUE(OriginAllowed({"https://*.example.org"}, "https://ui.EXAMPLE.org"));
  EXPECT_FALSE(OriginAllowed({"https://*.example.org"}, "http://ui.example.org"));
  EXPECT_FALSE(OriginAllowed({"https://a.example"}, "https://b.example"));
}

TEST(CheckLocalRequest, HostAndOrigin) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  };
  const std::vector<Case> cases = {
      {{{"Host", "127.0.0.1:9090"}}, true},
      {{{"Host", "localhost:9090"}}, true},
      {{{"Host", "[::1]:9090"}}, true},
      {{{"Host", "rebind.example:9090"}}, false},
      {{{"Host", "192.0.2.1:9090"}}, false},
      {{{"Host", "127.0.0.1:9090"}, {"Origin", "http://127.0.0.1:9090"}}, true},
      {{{"Host", "127.0.0.1:9090"}, {"Origin", "http://listed.example"}}, true},
      {{{"Host", "127.0.0.1:9090"}, {"Origin", "http://evil.example"}}, false},
      {{{"Host", "127.0.0.1:9090"}, {"Origin", "null"}}, false},
  };
  for (const auto& c : cases) {
    Request r = Req("PUT", "/configs", c.headers);
    auto refused = CheckLocalRequest(r, {"*", "http://listed.example"});
    // Prints the last header, the Origin where there is one, so every row needs at least one
    // header.
    EXPECT_EQ(!refused.has_value(), c.pass) << c.headers.back().second;
    if (refused) {
      EXPECT_EQ(refused->status, 403);
    }
  }
  // A foreign Host passes over the unix socket, even with an empty origins list.
  Request unix_req = Req("PUT", "/configs", {{"Host", "evil.example"}});
  unix_req.unix_socket = true;
  EXPECT_FALSE(CheckLocalRequest(unix_req, {}).has_value());
}

TEST(Answer, EscapesMarkupInJSON) {
  Response r = JSONAnswer(Json{{"a", "<b>&"}});
  EXPECT_EQ(r.body, "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");
  EXPECT_EQ(r.Header("content-type"), "application/json");
}

TEST(Router, PathsMethodsAndPreflight) {
  RouterOptions opt;
  opt.secret = "s";
  opt.doh_server = "dns-query";  // no leading "/": nothing is mounted
  const Router router(opt);
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The two 404 rows without a token show that unmounted paths are not answered with 401, and the
  // preflight row gets its 200 without a token too.
  const std::vector<Case> cases = {
      {"GET", "/version", {{"Authorization", "Bearer s"}}, 200},
      {"POST", "/version", {{"Authorization", "Bearer s"}}, 405},
      {"GET", "/nowhere", {{"Authorization", "Bearer s"}}, 404},
      {"GET", "/ui", {}, 404},
      {"GET", "/dns-query", {}, 404},
      {"GET", "/version", {}, 401},
      {"OPTIONS", "/version", {{"Origin", "http://x"}, {"Access-Control-Request-Method", "HEAD"}}, 200},
  };
  for (const auto& c : cases) {
    Request r = Req(c.method, c.path, c.headers);
    Response got = BlockOn(router.Serve(r));
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    if (c.method == "OPTIONS") {
      // The refused preflight still has status 200; the missing header is what tells the browser
      // no. Vary is sent regardless, so caches keep answers for different origins apart.
      EXPECT_EQ(got.Header("Access-Control-Allow-Origin"), "");
      EXPECT_EQ(got.Header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    }
  }
  Request pre = Req("OPTIONS", "/configs",
                    {{"Origin", "http://x"},
                     {"Access-Control-Request-Method", "PATCH"},
                     {"Access-Control-Request-Headers", "content-type"},
                     {"Access-Control-Request-Private-Network", "true"}});
  Response got = BlockOn(router.Serve(pre));
  // No origins are configured, which allows all of them.
  EXPECT_EQ(got.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(got.Header("Access-Control-Allow-Methods"), "PATCH");
  EXPECT_EQ(got.Header("Access-Control-Allow-Private-Network"), "");  // not allowed by the settings
  EXPECT_EQ(got.Header("Access-Control-Max-Age"), "300");
}

// A patch of many settings reaches readers as one snapshot holding all of
// them; a body that does not decode publishes nothing.
TEST(PatchConfigs, PublishesOneSnapshot) {
  Request r = Req("PATCH", "/configs");
  r.body = R"({"mode":"global","log-level":"debug","ipv6":true,"sniffing":true,"tcp-concurrent":true,)"
           R"("interface-name":"lo","allow-lan":true,"bind-address":"127.0.0.2",)"
           R"("lan-allowed-ips":["127.0.0.0/8"],"find-process-mode":"off"})";
  // The counter belongs to the shared engine, so only its growth is meaningful. Ten settings are
  // patched, and publishing them one by one would raise it by more than 1.
  const std::uint64_t before = component::settings::Engine().Publications();
  EXPECT_EQ(BlockOn(patchConfigs(r)).status, 204);
  EXPECT_EQ(component::settings::Engine().Publications(), before + 1);
  const component::settings::SnapshotPtr s = component::settings::Engine().Load();
  EXPECT_EQ(s->Mode, tunnel::mode::TunnelMode::kGlobal);
  EXPECT_EQ(s->LogLevel, constant::LogLevel::kDebug);
  // The setting is stored inverted: "ipv6": true clears DisableIPv6.
  EXPECT_FALSE(s->DisableIPv6);
  EXPECT_TRUE(s->Sniffing);
  EXPECT_TRUE(s->TCPConcurrent);
  EXPECT_EQ(s->Interface, "lo");
  EXPECT_TRUE(s->AllowLan);
  EXPECT_EQ(s->BindAddress, "127.0.0.2");
  ASSERT_EQ(s->LanAllowedIPs.size(), 1u);
  EXPECT_EQ(s->FindProcessMode, component::process::FindProcessMode::kOff);

  // The valid mode comes before the bad log level, so a handler applying fields as it reads them
  // would be caught by the mode changing to direct.
  r.body = R"({"mode":"direct","log-level":"loud"})";
  EXPECT_EQ(BlockOn(patchConfigs(r)).status, 400);
  EXPECT_EQ(component::settings::Engine().Publications(), before + 1);
  // Loads afresh, because the snapshot held in s predates this request and could not show a
  // change.
  EXPECT_EQ(component::settings::Engine().Load()->Mode, tunnel::mode::TunnelMode::kGlobal);
}

}  // namespace
}  // namespace harlix::hub::route
