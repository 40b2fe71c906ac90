// Proxy providers fed by a real HTTP server (Python's http.server with a
// handler written here) and by a file the test edits; the engine's HTTP
// request helper against the same server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "Harlix/adapter/provider/parser.h"
#include "Harlix/adapter/provider/set_provider.h"
#include "Harlix/component/http/request.h"
#include "Harlix/component/resource/vehicle.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/testing/testing.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves <dir>/body with an ETag (304 to a matching If-None-Match) and a
// subscription-userinfo header; /redirect answers 302 to <dir>/location.
// Every request is logged to <dir>/requests.log as "path|If-None-Match|Authorization".
constexpr const char* kServer = R"PY(
import hashlib, http.server, os, socket, sys
port, d, host = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def read(name, default=b""):
    p = os.path.join(d, name)
    return open(p, "rb").read() if os.path.exists(p) else default
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        with open(os.path.join(d, "requests.log"), "a") as log:
            log.write("%s|%s|%s\n" % (self.path, self.headers.get("If-None-Match", ""), self.headers.get("Authorization", "")))
        if self.path.startswith("/redirect"):
            self.send_response(302)
            self.send_header("Location", read("location").decode())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = read("body")
        etag = '"%s"' % hashlib.md5(body).hexdigest()
        if self.headers.get("If-None-Match") == etag:
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", read("ctype", b"text/yaml").decode())
        self.send_header("ETag", etag)
        self.send_header("subscription-userinfo", "upload=10; download=20; total=1000; expire=1700000000")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
S((host, port), H).serve_forever()
)PY";

std::string ProxyList(const std::vector<std::string>& names) {
  std::string y = "proxies:\n";
  for (const auto& n : names) y += "  - {name: " + n + ", type: socks5, server: 127.0.0.1, port: 1080}\n";
  return y;
}

// The engine's home folder is set once per process: one for every test here,
// each test working in a folder of its own inside it.
fs::path EngineHome() {
  static TempDir home;
  static const bool set = [] {
    constant::Paths().SetHomeDir(home.path().string());
    return true;
  }();
  (void)set;
  return home.path();
}

fs::path FreshFolder(const std::string& tag) {
  static int n = 0;
  fs::path p = EngineHome() / (tag + std::to_string(++n));
  fs::create_directories(p);
  return p;
}

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

std::vector<std::string> Names(const constant::provider::ProxyProviderPtr& p) {
  std::vector<std::string> out;
  for (const auto& x : p->Proxies()) out.push_back(x->Name());
  return out;
}

class ProviderServer : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = FindProgram({"/usr/bin/python3"});
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed (Debian package python3)";
    EngineHome();  // also where cache.db lives
    component::settings::Engine().SetETag(true);
    Write(dir_.path() / "server.py", kServer);
  }
  // A server on `host`; its port.
  std::uint16_t Serve(const std::string& host, const fs::path& state) {
    const std::uint16_t port = FreeLoopbackPort();
    servers_.push_back(
        Child::Start({python_, (dir_.path() / "server.py").string(), std::to_string(port), state.string(), host},
                     dir_.path(), state / "out", state / "err"));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return ReadFile(state / "err").empty() &&
                 testing::RunTask(component::http::HttpRequest(
                                      Context::Background(),
                                      "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                          ":" + std::to_string(port) + "/ping",
                                      "GET", {}, ""))
                     .has_value();
        },
        5s));
    return port;
  }

  std::string python_;
  TempDir dir_;
  std::vector<std::unique_ptr<Child>> servers_;
};

TEST_F(ProviderServer, HttpProviderFetchesFiltersRevalidatesAndKeepsTheLastGoodList) {
  const fs::path state = dir_.path() / "a";
  fs::create_directories(state);
  Write(state / "body", ProxyList({"HK-a", "US-b", "JP-c", "HK-d"}));
  const std::uint16_t port = Serve("127.0.0.1", state);
  const std::string url = "http://u:p@127.0.0.1:" + std::to_string(port) + "/sub?token=SECRET";
  std::set<std::string> closed;
  std::optional<constant::ServicesOverride> closer(std::in_place, [&](constant::EngineServices& s) {
    s.close_connections = [&](const std::set<std::string>& names) { closed = names; };
  });
  structure::Map entry{{"type", "http"}, {"url", url}, {"filter", "JP`HK"}, {"interval", 0}};
  auto p = adapter::provider::ParseProxyProvider("sub", entry);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(*p);
  ASSERT_TRUE(set);
  EXPECT_TRUE(testing::RunTask((*p)->Initial()).IsNil());
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"JP-c", "HK-a", "HK-d"})) << "grouped by the first matching pattern";
  EXPECT_EQ((*p)->Version(), 1u);
  EXPECT_EQ(closed, (std::set<std::string>{"JP-c", "HK-a", "HK-d"}))
      << "connections through its own proxies are closed, not those of proxies named like the provider";
  closer.reset();
  ASSERT_TRUE(set->Subscription().has_value());
  EXPECT_EQ(set->Subscription()->total, 1000);
  EXPECT_TRUE(fs::exists(constant::Paths().GetPathByHash("proxies", url))) << "the download is kept as the local copy";
  auto view = nlohmann::json::parse(*set->MarshalJSON());
  EXPECT_EQ(view["vehicleType"], "HTTP");
  EXPECT_EQ(view["proxies"].size(), 3u);
  EXPECT_EQ(view["expectedStatus"], "*");
  EXPECT_EQ(view["subscriptionInfo"]["Total"], 1000);
  EXPECT_EQ(view["subscriptionInfo"]["Expire"], 1700000000);

  // Unchanged content: a conditional request answered 304, no new version.
  EXPECT_TRUE(testing::RunTask((*p)->Update()).IsNil());
  EXPECT_EQ((*p)->Version(), 1u);
  const std::string log = ReadFile(state / "requests.log");
  EXPECT_NE(log.find("/sub?token=SECRET|\""), std::string::npos) << "If-None-Match was sent:\n" << log;
  EXPECT_NE(log.find("|Basic dTpw"), std::string::npos) << "credentials of the URL:\n" << log;

  // New content: a new list and version.
  Write(state / "body", ProxyList({"HK-a", "HK-e"}));
  EXPECT_TRUE(testing::RunTask((*p)->Update()).IsNil());
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"HK-a", "HK-e"}));
  EXPECT_EQ((*p)->Version(), 2u);

  // A captive portal answering HTML: refused, the last good list stays.
  Write(state / "body", "<html><body>Please log in to the hotel network</body></html>");
  Write(state / "ctype", "text/html");
  Error err = testing::RunTask((*p)->Update());
  EXPECT_FALSE(err.IsNil());
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"HK-a", "HK-e"}));
  EXPECT_EQ((*p)->Version(), 2u);
  EXPECT_GE(set->Fetcher()->Attempts(), 1);
  std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(*p)->Close();
}

TEST_F(ProviderServer, RequestHelperGuardsCredentials) {
  const fs::path a = dir_.path() / "a", b = dir_.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  Write(b / "body", "other host");
  const std::uint16_t pb = Serve("127.0.0.1", b);
  const std::uint16_t pa = Serve("127.0.0.1", a);
  // "localhost" is another host name than "127.0.0.1", on the same loopback.
  Write(a / "location", "http://localhost:" + std::to_string(pb) + "/landed");
  auto r = testing::RunTask(component::http::HttpRequest(
      Context::Background(), "http://alice:hunter2@127.0.0.1:" + std::to_string(pa) + "/redirect", "GET",
      {{"user-agent", {"custom"}}}, ""));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "other host");
  EXPECT_NE(ReadFile(a / "requests.log").find("/redirect||Basic YWxpY2U6aHVudGVyMg=="), std::string::npos);
  EXPECT_NE(ReadFile(b / "requests.log").find("/landed||\n"), std::string::npos)
      << "no Authorization on the other host:\n"
      << ReadFile(b / "requests.log");

  // A failing request names the URL without its secrets.
  const std::uint16_t closed = FreeLoopbackPort();
  auto failed = testing::RunTask(component::http::HttpRequest(
      Context::Background(), "http://alice:hunter2@127.0.0.1:" + std::to_string(closed) + "/x?token=SECRET&a=1", "GET",
      {}, ""));
  ASSERT_FALSE(failed.has_value());
  const std::string text = failed.error().Text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("token=xxxxx"), std::string::npos) << text;
}

TEST_F(ProviderServer, BodiesAreBounded) {
  const fs::path a = dir_.path() / "a";
  fs::create_directories(a);
  Write(a / "body", ProxyList({"HK-a", "HK-b", "HK-c", "HK-d", "HK-e", "HK-f"}));
  const std::uint16_t port = Serve("127.0.0.1", a);
  structure::Map entry{{"type", "http"},
                       {"url", "http://127.0.0.1:" + std::to_string(port) + "/big"},
                       {"size-limit", 64},
                       {"path", "big.yaml"}};
  auto p = adapter::provider::ParseProxyProvider("big", entry);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_FALSE(testing::RunTask((*p)->Initial()).IsNil());
  EXPECT_EQ((*p)->Count(), 0);
  std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(*p)->Close();
}

TEST(FileProvider, ReloadsWithinASecondOfAnEdit) {
  const fs::path folder = FreshFolder("file");
  const fs::path file = folder / "list.yaml";
  Write(file, ProxyList({"one"}));
  auto p = adapter::provider::ParseProxyProvider(
      "local", structure::Map{{"type", "file"}, {"path", (folder.filename() / "list.yaml").string()}});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  Error first = testing::RunTask((*p)->Initial());
  EXPECT_TRUE(first.IsNil()) << first.Text();
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"one"}));
  const auto edited = std::chrono::steady_clock::now();
  Write(file, ProxyList({"one", "two"}));
  EXPECT_TRUE(WaitUntil([&] { return (*p)->Count() == 2; }, 1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - edited, 1s);
  // A broken edit keeps the list.
  Write(file, "proxies: [");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"one", "two"}));
  // A path outside the allowed folders is refused.
  EXPECT_FALSE(adapter::provider::ParseProxyProvider("x", structure::Map{{"type", "file"}, {"path", "/etc/passwd"}})
                   .has_value());
  std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(*p)->Close();
}

}  // namespace
}  // namespace harlix::e2e
