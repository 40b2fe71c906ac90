// A real curl talks to a local Python HTTP server through the loopback
// acceptor and the tunnel: downloads (one at a time in every mode, and many
// at once) and an upload arrive intact, the connection's tracker and the
// process totals count exactly the bytes curl sent and received, rejecting
// rules close or stay silent, and the record names curl's program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Harlix/component/settings/settings.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"
#include "tests/tunnel_e2e/child.h"
#include "tests/tunnel_e2e/trackers.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tunnel::road::testing::Rule;
using tunnel::statistic::TrackerInfo;
using tunnel::tunneltest::Acceptor;

constexpr std::int64_t kBodySize = 3 << 20;

// What one curl run reported.
struct CurlRun {
  int exit = -1;
  std::string stderr_text;
  std::string body;
  std::int64_t size_download = -1, size_header = -1, size_upload = -1, size_request = -1;
  std::uint16_t local_port = 0;
};

class CurlThroughTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = FindProgram({"/usr/bin/curl", "/bin/curl"});
    python_ = FindProgram({"/usr/bin/python3", "/bin/python3"});
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed (Debian package curl)";
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed (Debian package python3)";
    tunnel::road::testing::ResetTunnel();
    const fs::path www = dir_.path() / "www";
    fs::create_directory(www);
    blob_ = www / "blob";
    WriteRandomFile(blob_, kBodySize, 7);
    body_sha_ = Sha256Hex(ReadFile(blob_));
    server_port_ = StartServer({python_, "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.string()});
    ASSERT_NE(server_port_, 0) << ReadFile(dir_.path() / "server.err");
  }

  // Starts the server `argv` followed by a free port number; that port once
  // the server accepts connections on it, else 0.
  std::uint16_t StartServer(std::vector<std::string> argv) {
    const std::uint16_t port = FreeLoopbackPort();
    argv.push_back(std::to_string(port));
    auto child = Child::Start(argv, dir_.path(), dir_.path() / "server.out", dir_.path() / "server.err");
    if (!child || !WaitTcpListening(port, 15s)) return 0;
    servers_.push_back(std::move(child));
    return port;
  }

  void TearDown() override {
    for (auto& a : acceptors_) a->Close();
    component::settings::Engine().SetDropHold(std::chrono::seconds(60));
    tunnel::road::testing::ResetTunnel();
  }

  // An acceptor whose connections go to `host` (a name or an IP text) at
  // `port`, by default the file server's.
  Acceptor& Accept(const std::string& host, std::uint16_t port = 0) {
    tunnel::tunneltest::Options options;
    options.host = host;
    options.dst_port = port != 0 ? port : server_port_;
    auto a = Acceptor::Start(tunnel::road::Default(), options);
    if (!a.has_value()) throw std::runtime_error(a.error().Text());
    acceptors_.push_back(*a);
    return **a;
  }

  // A curl under way; its files are named after `tag`.
  struct CurlJob {
    std::unique_ptr<Child> child;
    fs::path out, err, body;
    std::chrono::seconds max_time;
  };

  // Starts asking for the file through `a` with `max_time` as curl's own
  // limit; `extra` goes before the URL.
  CurlJob StartCurl(const Acceptor& a, std::chrono::seconds max_time, const std::vector<std::string>& extra,
                    const std::string& tag) {
    CurlJob job{nullptr, dir_.path() / ("curl" + tag + ".out"), dir_.path() / ("curl" + tag + ".err"),
                dir_.path() / ("body" + tag), max_time};
    fs::remove(job.body);
    std::vector<std::string> argv = {curl_,
                                     "-q",
                                     "-sS",
                                     "--noproxy",
                                     "*",
                                     "--max-time",
                                     std::to_string(max_time.count()),
                                     "-o",
                                     job.body.string(),
                                     "-w",
                                     "%{size_download} %{size_header} %{size_upload} %{size_request} %{local_port}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + a.TcpAddr().String() + "/blob");
    job.child = Child::Start(argv, dir_.path(), job.out, job.err);
    return job;
  }

  // Waits for the job's curl and reads what it reported.
  static CurlRun FinishCurl(CurlJob& job) {
    CurlRun run;
    if (!job.child) return run;
    run.exit = job.child->Wait(job.max_time + 15s);
    run.stderr_text = ReadFile(job.err);
    run.body = ReadFile(job.body);
    std::istringstream(ReadFile(job.out)) >> run.size_download >> run.size_header >> run.size_upload >>
        run.size_request >> run.local_port;
    return run;
  }

  CurlRun Curl(const Acceptor& a, std::chrono::seconds max_time = 20s, const std::vector<std::string>& extra = {}) {
    CurlJob job = StartCurl(a, max_time, extra, "");
    return FinishCurl(job);
  }

  // The tracker of the connection curl made from `port`.
  static TrackerLog::Match FromPort(std::uint16_t port) {
    return [port](const TrackerInfo& info) { return info.metadata && info.metadata->src_port == port; };
  }

  // The tracker of curl's connection once it has closed. Its counts must be
  // the response as the server sent it and the request as curl sent it.
  static tunnel::statistic::TrackerPtr ExpectCountsOfTheTransfer(TrackerLog& trackers, const CurlRun& run) {
    auto tracker = trackers.Find(FromPort(run.local_port), 5s);
    EXPECT_TRUE(tracker) << "no tracked connection from curl's port " << run.local_port;
    if (!tracker) return nullptr;
    EXPECT_TRUE(WaitLeft(*tracker, 5s)) << "the connection stayed open after curl exited";
    EXPECT_EQ(tracker->Info().download_total.load(), run.size_header + run.size_download);
    EXPECT_EQ(tracker->Info().upload_total.load(), run.size_request + run.size_upload);
    return tracker;
  }

  TempDir dir_;
  std::string curl_;
  std::string python_;
  fs::path blob_;
  std::string body_sha_;
  std::uint16_t server_port_ = 0;
  std::vector<std::unique_ptr<Child>> servers_;
  std::vector<std::shared_ptr<Acceptor>> acceptors_;
};

TEST_F(CurlThroughTunnel, BodyIsIntactInEveryModeAndTheTrackerCountsCurlsTransfer) {
  struct Case {
    tunnel::mode::TunnelMode mode;
    std::string chain;
    std::string rule;
    bool proxied;
  };
  // The stand-in global group here is an outbound of its own name, so its
  // traffic counts as proxied; "DIRECT" first in the chain does not.
  const Case cases[] = {
      {tunnel::mode::TunnelMode::kGlobal, "GLOBAL", "", true},
      {tunnel::mode::TunnelMode::kDirect, "DIRECT", "", false},
      {tunnel::mode::TunnelMode::kRule, "DIRECT", "Match", false},
  };
  tunnel::road::DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  Acceptor& a = Accept("127.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.String());
    component::settings::Engine().SetMode(c.mode);
    TrackerLog trackers;
    const auto& manager = tunnel::road::DefaultStatistics();
    const auto total_before = manager->Total(false), proxied_before = manager->Total(true);
    const CurlRun run = Curl(a);
    ASSERT_EQ(run.exit, 0) << run.stderr_text;
    EXPECT_EQ(run.size_download, kBodySize);
    EXPECT_EQ(Sha256Hex(run.body), body_sha_);

    auto tracker = ExpectCountsOfTheTransfer(trackers, run);
    ASSERT_TRUE(tracker);
    const TrackerInfo& info = tracker->Info();
    EXPECT_EQ(info.chain, constant::Chain{c.chain});
    EXPECT_EQ(info.rule, c.rule);
    // The process totals moved by this one connection's counts.
    const std::pair<std::int64_t, std::int64_t> counted{info.upload_total.load(), info.download_total.load()};
    const auto total = manager->Total(false), proxied = manager->Total(true);
    EXPECT_EQ(total.first - total_before.first, counted.first);
    EXPECT_EQ(total.second - total_before.second, counted.second);
    EXPECT_EQ(proxied.first - proxied_before.first, c.proxied ? counted.first : 0);
    EXPECT_EQ(proxied.second - proxied_before.second, c.proxied ? counted.second : 0);
  }
}

TEST_F(CurlThroughTunnel, ParallelDownloadsAreIntactAndTheTotalsAddUp) {
  constexpr int kClients = 12;
  tunnel::road::DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  Acceptor& a = Accept("127.0.0.1");
  const auto& manager = tunnel::road::DefaultStatistics();
  const auto before = manager->Total(false);
  std::vector<CurlJob> jobs;
  for (int i = 0; i < kClients; ++i) jobs.push_back(StartCurl(a, 30s, {}, std::to_string(i)));
  std::pair<std::int64_t, std::int64_t> sent{0, 0};
  for (auto& job : jobs) {
    const CurlRun run = FinishCurl(job);
    EXPECT_EQ(run.exit, 0) << run.stderr_text;
    EXPECT_EQ(Sha256Hex(run.body), body_sha_);
    sent.first += run.size_request + run.size_upload;
    sent.second += run.size_header + run.size_download;
  }
  const auto moved = [&] {
    const auto now = manager->Total(false);
    return std::pair{now.first - before.first, now.second - before.second};
  };
  WaitUntil([&] { return moved() == sent; }, 5s);
  EXPECT_EQ(moved(), sent);
}

// Answers a POST with the hex SHA-256 of the body it read.
constexpr const char* kDigestServer = R"(
import hashlib, http.server, sys
class Digest(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        left = int(self.headers['Content-Length'])
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        body = digest.hexdigest().encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Digest).serve_forever()
)";

TEST_F(CurlThroughTunnel, UploadArrivesIntactAndTheTrackerCountsIt) {
  tunnel::road::DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  const std::uint16_t port = StartServer({python_, "-c", kDigestServer});
  ASSERT_NE(port, 0) << ReadFile(dir_.path() / "server.err");
  Acceptor& a = Accept("127.0.0.1", port);
  TrackerLog trackers;
  // No "Expect: 100-continue": the body follows the request header at once.
  const CurlRun run = Curl(a, 20s, {"-H", "Expect:", "--data-binary", "@" + blob_.string()});
  ASSERT_EQ(run.exit, 0) << run.stderr_text;
  EXPECT_EQ(run.size_upload, kBodySize);
  EXPECT_EQ(run.body, body_sha_);  // what reached the server
  ExpectCountsOfTheTransfer(trackers, run);
}

// The rules of the two rejecting tests: one domain to each rejecting
// outbound, everything else direct.
void UpdateRejectingRules() {
  tunnel::road::DefaultState().UpdateRules(
      {Rule("DOMAIN-SUFFIX", "blocked.test", "REJECT"), Rule("DOMAIN-SUFFIX", "dropped.test", "REJECT-DROP"),
       Rule("MATCH", "", "DIRECT")},
      {}, {});
}

TEST_F(CurlThroughTunnel, RejectClosesWithoutAReplyAndMatchPasses) {
  struct Case {
    std::string host;
    int want_exit;
    std::string want_error;  // in curl's message
  };
  const Case cases[] = {
      {"www.blocked.test", 52, "Empty reply from server"},
      {"127.0.0.1", 0, ""},
  };
  UpdateRejectingRules();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const CurlRun run = Curl(Accept(c.host));
    EXPECT_EQ(run.exit, c.want_exit) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.want_error), std::string::npos) << run.stderr_text;
    if (c.want_exit == 0) {
      EXPECT_EQ(Sha256Hex(run.body), body_sha_);
    }
  }
}

TEST_F(CurlThroughTunnel, RejectDropStaysSilentAfterTheRequestUntilTheHoldTimeEnds) {
  struct Case {
    std::chrono::seconds max_time;
    int want_exit;
    std::string want_error;  // in curl's message
  };
  const Case cases[] = {
      {1s, 28, "timed out"},                 // still silent when curl gives up
      {10s, 52, "Empty reply from server"},  // closed once the hold time is over
  };
  component::settings::Engine().SetDropHold(2s);
  UpdateRejectingRules();
  Acceptor& a = Accept("www.dropped.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_time.count());
    const auto start = std::chrono::steady_clock::now();
    const CurlRun run = Curl(a, c.max_time);
    EXPECT_EQ(run.exit, c.want_exit) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.want_error), std::string::npos) << run.stderr_text;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::min<std::chrono::seconds>(c.max_time, 2s));
    EXPECT_EQ(run.body, "");
  }
}

TEST_F(CurlThroughTunnel, AlwaysFindingTheProcessNamesCurl) {
  tunnel::road::DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  component::settings::Engine().SetFindProcessMode(component::process::FindProcessMode::kAlways);
  Acceptor& a = Accept("127.0.0.1");
  TrackerLog trackers;
  const CurlRun run = Curl(a);
  ASSERT_EQ(run.exit, 0) << run.stderr_text;
  auto tracker = trackers.Find(FromPort(run.local_port), 5s);
  ASSERT_TRUE(tracker);
  const constant::Metadata& m = *tracker->Info().metadata;
  EXPECT_EQ(m.process, "curl");
  EXPECT_EQ(m.process_path, fs::canonical(curl_).string());
  EXPECT_EQ(m.uid, ::getuid());
}

}  // namespace
}  // namespace harlix::e2e
