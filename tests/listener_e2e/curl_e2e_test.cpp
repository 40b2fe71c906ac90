// curl through every proxy protocol of the HTTP, SOCKS and mixed listeners
// to a local Python HTTP server: the body arrives intact and the tunnel's
// record names the inbound kind, name and user; users are checked on every
// protocol; a keep-alive client reuses one upstream connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/listener_e2e/fixture.h"
#include "tests/tunnel_e2e/child.h"
#include "tests/tunnel_e2e/trackers.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs curl as a child process through listeners living in the test process, towards a Python file
// server, and compares the SHA-256 of what arrives with that of the served file. The fixture
// starts the server and a helper runs curl once and collects its output. The local port that curl
// prints is the link to the tunnel's side: it equals the source port in the tracker record of the
// same run. Tests that look at records create their TrackerLog before curl starts.
constexpr size_t kBodySize = 1 << 20;

// The exit code stays -1 when curl could not be started, so a check for 0 fails then too.
struct CurlRun {
  int exit = -1;
  std::string err;
  std::string body;
  std::string out;  // what -w printed
};

class CurlThroughListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = FindProgram({"/usr/bin/curl", "/bin/curl"});
    const std::string python = FindProgram({"/usr/bin/python3", "/bin/python3"});
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed (Debian package curl)";
    if (python.empty()) GTEST_SKIP() << "python3 is not installed (Debian package python3)";
    const fs::path www = dir_.path() / "www";
    fs::create_directory(www);
    WriteRandomFile(www / "blob", kBodySize, 11);
    body_sha_ = Sha256Hex(ReadFile(www / "blob"));
    // The port is picked first and then given to Python, so the URL is known without parsing the
    // server's output.
    port_ = FreeLoopbackPort();
    // Python's server speaks HTTP/1.0 by default and closes after each response; the keep-alive
    // test needs HTTP/1.1.
    server_ = Child::Start({python, "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.string(),
                            "--protocol", "HTTP/1.1", std::to_string(port_)},
                           dir_.path(), dir_.path() / "server.out", dir_.path() / "server.err");
    // The listeners are created only once the server accepts connections, so after a skip or a
    // failure here the pointer is still null.
    ASSERT_TRUE(server_ && WaitTcpListening(port_, 15s)) << ReadFile(dir_.path() / "server.err");
    listeners_ = std::make_unique<Listeners>();
  }
  // Drops the listeners while the server and the temporary folder still exist.
  void TearDown() override { listeners_.reset(); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/blob"; }

  // curl with `proxy_args` (where "ADDR" stands for `l`'s address) asking
  // for `urls`; -w prints the status, curl's local port and its connects.
  CurlRun Curl(const listener::server::Listener& l, std::vector<std::string> proxy_args,
               std::vector<std::string> urls = {}) {
    if (urls.empty()) urls.push_back(Url());
    for (auto& a : proxy_args) {
      if (auto at = a.find("ADDR"); at != std::string::npos) a.replace(at, 4, l.Address());
    }
    const fs::path out = dir_.path() / "curl.out", err = dir_.path() / "curl.err", body = dir_.path() / "body";
    // Without this, a run that fails before writing would be judged by the body of the run before
    // it.
    fs::remove(body);
    // -q must come first to keep the user's curlrc out. The doubled backslash leaves the newline
    // escape to curl, which prints one line per transfer.
    std::vector<std::string> argv = {curl_,         "-q", "-sS",
                                     "--max-time",  "20", "-o",
                                     body.string(), "-w", "%{http_code} %{local_port} %{num_connects}\\n"};
    argv.insert(argv.end(), proxy_args.begin(), proxy_args.end());
    for (const auto& u : urls) {
      // curl matches each -o with one URL, and the first is already in argv. A further URL without
      // its own -o would send its body to stdout, among the -w lines. The addresses are compared
      // because the URLs may be equal texts.
      if (&u != &urls.front()) argv.insert(argv.end(), {"-o", body.string()});
      argv.push_back(u);
    }
    CurlRun run;
    auto child = Child::Start(argv, dir_.path(), out, err);
    if (!child) return run;
    // Longer than curl's own limit of 20 seconds, so a single stuck transfer ends with curl's
    // error text and not with this wait.
    run.exit = child->Wait(35s);
    run.err = ReadFile(err);
    run.out = ReadFile(out);
    run.body = ReadFile(body);
    return run;
  }

  // Takes the second field of the first line: "200 51234 1" gives 51234. Empty output gives 0.
  static std::uint16_t LocalPort(const CurlRun& run) {
    int code = 0, port = 0;
    std::istringstream(run.out) >> code >> port;
    return static_cast<std::uint16_t>(port);
  }
  // curl prints 000 when it got no HTTP answer, which reads as 0 here.
  static int Status(const CurlRun& run) {
    int code = 0;
    std::istringstream(run.out) >> code;
    return code;
  }

  // The port is captured by value because the returned matcher outlives this call.
  static TrackerLog::Match FromPort(std::uint16_t port) {
    return
        [port](const tunnel::statistic::TrackerInfo& info) { return info.metadata && info.metadata->src_port == port; };
  }

  TempDir dir_;
  std::string curl_;
  std::string body_sha_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> server_;
  std::unique_ptr<Listeners> listeners_;
};

TEST_F(CurlThroughListeners, EveryProtocolOnItsPortAndOnTheMixedPort) {
  struct Protocol {
    std::vector<std::string> args;
    constant::Type type;
    bool on_http, on_socks;
  };
  // -p makes curl open a CONNECT tunnel even for an http URL, and the inbound records that as
  // kHTTPS. The variants with local and remote name resolution share one type.
  const Protocol protocols[] = {
      {{"-x", "http://ADDR"}, constant::Type::kHTTP, true, false},
      {{"-p", "-x", "http://ADDR"}, constant::Type::kHTTPS, true, false},
      {{"--socks4", "ADDR"}, constant::Type::kSOCKS4, false, true},
      {{"--socks4a", "ADDR"}, constant::Type::kSOCKS4, false, true},
      {{"--socks5", "ADDR"}, constant::Type::kSOCKS5, false, true},
      {{"--socks5-hostname", "ADDR"}, constant::Type::kSOCKS5, false, true},
  };
  auto& http = listeners_->Start(Kind::kHTTP);
  auto& socks = listeners_->Start(Kind::kSOCKS);
  auto& mixed = listeners_->Start(Kind::kMixed);
  for (const auto& p : protocols) {
    for (auto* l : {&http, &socks, &mixed}) {
      const bool mixed_port = l == &mixed;
      // A protocol runs on its own port and on the mixed one: two HTTP rows and four SOCKS rows
      // make 12 runs.
      if (!mixed_port && !(l == &http ? p.on_http : p.on_socks)) continue;
      // The last argument is the address in each row, so the one before it names the option, such
      // as --socks5.
      SCOPED_TRACE(p.args[p.args.size() - 2] + " on " + l->Address());
      // A new log for each run, so that a record from an earlier round cannot match a reused local
      // port.
      TrackerLog trackers;
      const CurlRun run = Curl(*l, p.args);
      ASSERT_EQ(run.exit, 0) << run.err;
      EXPECT_EQ(Status(run), 200);
      EXPECT_EQ(Sha256Hex(run.body), body_sha_);
      auto tracker = trackers.Find(FromPort(LocalPort(run)), 5s);
      ASSERT_TRUE(tracker);
      const auto& m = *tracker->Info().metadata;
      EXPECT_EQ(m.type, p.type);
      EXPECT_EQ(m.in_name, mixed_port ? "DEFAULT-MIXED" : l == &http ? "DEFAULT-HTTP" : "DEFAULT-SOCKS");
      EXPECT_EQ(m.in_port, PortOf(l->Address()));
      EXPECT_EQ(m.dst_port, port_);
    }
  }
}

TEST_F(CurlThroughListeners, UsersAreCheckedOnEveryProtocol) {
  // alice has an empty password because SOCKS4 carries a user name but no password. For the same
  // reason u, who has one, is refused over SOCKS4a below.
  auto store = listener::auth::NewAuthStore(component::auth::NewAuthenticator({{"u", "p"}, {"alice", ""}}));
  auto& mixed = listeners_->Start(Kind::kMixed, store, {adapter::inbound::WithInName("entry")});
  struct Case {
    std::vector<std::string> args;
    bool served;
    int status;  // what curl reports for a plain HTTP request
    std::string user;
  };
  // A missing login gets 407 and a wrong one 403 on the HTTP side. The refused SOCKS rows have 0,
  // as no HTTP answer exists.
  const Case cases[] = {
      {{"-x", "http://ADDR"}, false, 407, ""},
      {{"-x", "http://ADDR", "-U", "u:p"}, true, 200, "u"},
      {{"-x", "http://ADDR", "-U", "u:wrong"}, false, 403, ""},
      {{"-p", "-x", "http://ADDR"}, false, 407, ""},
      {{"-p", "-x", "http://ADDR", "-U", "u:p"}, true, 200, "u"},
      {{"--socks5", "ADDR", "-U", "u:p"}, true, 200, "u"},
      {{"--socks5-hostname", "ADDR", "-U", "u:wrong"}, false, 0, ""},
      {{"--socks5", "ADDR"}, false, 0, ""},
      {{"--socks4", "ADDR", "-U", "alice"}, true, 200, "alice"},
      {{"--socks4a", "ADDR", "-U", "u"}, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TrackerLog trackers;
    const CurlRun run = Curl(mixed, c.args);
    if (!c.served) {
      // curl fails a refused CONNECT or SOCKS handshake; a refused plain
      // request is the proxy's answer.
      if (run.exit == 0) {
        EXPECT_EQ(Status(run), c.status);
      } else {
        // curl may fail only in the rows with 407 or 0. The 403 row is a plain request, where curl
        // must exit with 0 and show the proxy's answer.
        EXPECT_EQ(c.status == 407 || c.status == 0, true) << run.out << run.err;
      }
      // A refused client must leave no record at all, which shows that it did not reach the
      // tunnel.
      EXPECT_TRUE(trackers.All([](const auto&) { return true; }).empty());
      continue;
    }
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Sha256Hex(run.body), body_sha_);
    auto tracker = trackers.Find(FromPort(LocalPort(run)), 5s);
    ASSERT_TRUE(tracker);
    EXPECT_EQ(tracker->Info().metadata->in_user, c.user);
    EXPECT_EQ(tracker->Info().metadata->in_name, "entry");
  }
}

TEST_F(CurlThroughListeners, KeepAliveClientReusesOneUpstreamConnection) {
  auto& http = listeners_->Start(Kind::kHTTP);
  TrackerLog trackers;
  // Three URLs in one curl process let it keep its proxy connection between the transfers.
  const CurlRun run = Curl(http, {"-x", "http://ADDR"}, {Url(), Url(), Url()});
  ASSERT_EQ(run.exit, 0) << run.err;
  std::istringstream lines(run.out);
  int code = 0, port = 0, connects = 0, total_connects = 0;
  std::uint16_t first_port = 0;
  for (int i = 0; i < 3; ++i) {
    lines >> code >> port >> connects;
    EXPECT_EQ(code, 200);
    // num_connects counts new connections per transfer, so a kept connection gives 1 + 0 + 0 = 1.
    total_connects += connects;
    if (i == 0) first_port = static_cast<std::uint16_t>(port);
    EXPECT_EQ(port, first_port) << "curl kept its connection to the proxy";
  }
  EXPECT_EQ(total_connects, 1);
  // Waits for the record first, so the count below is not taken before it appears.
  ASSERT_TRUE(trackers.Find(FromPort(first_port), 5s));
  EXPECT_EQ(trackers.All(FromPort(first_port)).size(), 1u) << "one upstream pipe served all three requests";
}

TEST_F(CurlThroughListeners, DefaultListenerRefusesClientsTheLanListsDoNotAdmit) {
  auto& mixed = listeners_->Start(Kind::kMixed);
  component::settings::Engine().SetDisAllowedIPs({*netip::Prefix::Parse("127.0.0.0/8")});
  const CurlRun refused = Curl(mixed, {"--socks5", "ADDR"});
  // The engine settings are shared by the whole process, so the ban is lifted before the result is
  // judged and does not touch the requests below.
  component::settings::Engine().SetDisAllowedIPs({});
  EXPECT_NE(refused.exit, 0);
  // Skip-auth: a default listener under the global store with users serves
  // a client of the skip-auth list without credentials.
  listener::auth::Default()->SetAuthenticator(component::auth::NewAuthenticator({{"u", "p"}}));
  // The users were set after the listener started, so the 407 expected here also shows that a
  // running listener follows the global store.
  const CurlRun asked = Curl(mixed, {"-x", "http://ADDR"});
  component::settings::Engine().SetSkipAuthPrefixes({*netip::Prefix::Parse("127.0.0.1/32")});
  const CurlRun skipped = Curl(mixed, {"-x", "http://ADDR"});
  // Removed before the checks, because a failing ASSERT returns at once and would leave the users
  // in place for later tests.
  listener::auth::Default()->SetAuthenticator(nullptr);
  EXPECT_EQ(Status(asked), 407);
  ASSERT_EQ(skipped.exit, 0) << skipped.err;
  EXPECT_EQ(Status(skipped), 200);
}

}  // namespace
}  // namespace harlix::e2e
