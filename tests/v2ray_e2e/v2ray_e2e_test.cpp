// VMess, VLESS and Trojan against real servers on loopback: curl through our
// mixed listener and outbound to v2ray (and Debian's trojan) and on to a
// local HTTP server gets the body intact (SHA-256); dig reaches dnsmasq
// over the UDP encodings; a wrong user id or password fails without hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Harlix/adapter/outbound/trojan.h"
#include "Harlix/adapter/outbound/vless.h"
#include "Harlix/adapter/outbound/vmess.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"
#include "tests/listener_e2e/fixture.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ob = adapter::outbound;

// 4 << 20 is 4,194,304 bytes.
constexpr size_t kBodySize = 4 << 20;
// The one id that the VMess and VLESS servers accept and the outbound helpers use by default; the
// rejection tests pass a different one.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "loopback-trojan-secret";
constexpr const char* kName = "vm.e2e.test";
// An address from a range reserved for documentation, as `.test` is reserved for names. No public
// resolver would give this pair, so a match shows that the reply came from the local dnsmasq.
constexpr const char* kAnswer = "192.0.2.78";

// How the server side of one case listens.
struct Stream {
  std::string network;  // "tcp", "ws", "h2", "http" (TCP with HTTP camouflage)
  bool tls = false;
};

// Each case follows the same order: start a server on a new port, build an outbound from the same
// Stream, hand it to RouteAllTo, then call CurlSha or DigThroughTunnel. Server and outbound share
// nothing but that port, the Stream and the credentials, so a value changed on one side must
// change on the other. Servers of earlier cases keep running until the fixture is destroyed.
class V2rayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    v2ray_ = FindProgram({"/usr/bin/v2ray"});
    curl_ = FindProgram({"/usr/bin/curl", "/bin/curl"});
    // dig and dnsmasq may be missing here: only the UDP test needs them, and StartDnsmasq checks
    // for them.
    dig_ = FindProgram({"/usr/bin/dig", "/bin/dig"});
    dnsmasq_bin_ = FindProgram({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"});
    const std::string python = FindProgram({"/usr/bin/python3", "/bin/python3"});
    if (v2ray_.empty()) GTEST_SKIP() << "v2ray is not installed (Debian package v2ray)";
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed (Debian package curl)";
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    const fs::path www = dir_.path() / "www";
    fs::create_directory(www);
    // The seed is fixed, so the blob is the same in every run and a digest mismatch can be
    // reproduced.
    WriteRandomFile(www / "blob", kBodySize, 31);
    body_sha_ = Sha256Hex(ReadFile(www / "blob"));
    http_port_ = FreeLoopbackPort();
    http_ = Child::Start(
        {python, "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.string(), std::to_string(http_port_)},
        dir_.path(), dir_.path() / "http.out", dir_.path() / "http.err");
    ASSERT_TRUE(http_ && WaitTcpListening(http_port_, 15s)) << ReadFile(dir_.path() / "http.err");
    // googletest runs SetUp for each test, so every test has its own certificate. The servers load
    // it from the two files, and the outbounds get its fingerprint through pin_.
    auto pair = component::ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(pair.has_value());
    cert_ = (dir_.path() / "cert.pem").string();
    key_ = (dir_.path() / "key.pem").string();
    // The unnamed stream is closed at the end of the statement, so the whole file is on disk
    // before a server is started that reads it.
    std::ofstream(cert_) << pair->cert_pem;
    std::ofstream(key_) << pair->key_pem;
    pin_ = pair->fingerprint;
    listeners_ = std::make_unique<Listeners>();
  }
  void TearDown() override {
    // TearDown also runs after a skip or a fatal failure in SetUp, when acceptor_ and listeners_
    // may still be null. Both are shut here, before the member destructors kill the servers behind
    // them.
    if (acceptor_) acceptor_->Close();
    listeners_.reset();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/blob"; }

  // v2ray serving `protocol` with `settings` over `stream` on a new port.
  std::uint16_t StartV2ray(const std::string& protocol, const std::string& settings, const Stream& stream) {
    const std::uint16_t port = FreeLoopbackPort();
    // v2ray names its transports differently: its "http" is HTTP/2, and HTTP camouflage is a
    // header type of plain "tcp". So "h2" becomes "http", "http" becomes "tcp", and "tcp" and "ws"
    // stay as they are.
    std::string net = stream.network == "h2" ? "http" : stream.network == "http" ? "tcp" : stream.network;
    // Built up piece by piece: {"http", false} gives {"network":"tcp","tcpSettings":{...}}, while
    // {"tcp", false} gives just {"network":"tcp"}. The paths and the host set below must equal
    // those in FillTLS, and /ws also the one in Trojan.
    std::string ss = R"({"network":")" + net + R"(")";
    if (stream.network == "http") {
      ss += R"(,"tcpSettings":{"header":{"type":"http","request":{"path":["/cam"]}}})";
    } else if (stream.network == "ws") {
      ss += R"(,"wsSettings":{"path":"/ws"})";
    } else if (stream.network == "h2") {
      ss += R"(,"httpSettings":{"path":"/h2","host":["h2.e2e.test"]})";
    }
    if (stream.tls) {
      ss += R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert_ + R"(","keyFile":")" +
            key_ + R"("}]})";
    }
    ss += "}";
    // `settings` is pasted in as raw JSON, so callers must pass a complete object. The "freedom"
    // outbound connects straight to the requested target, which lets v2ray reach the HTTP server
    // and dnsmasq on loopback.
    const std::string config = R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                               std::to_string(port) + R"(,"protocol":")" + protocol + R"(","settings":)" + settings +
                               R"(,"streamSettings":)" + ss + R"(}],"outbounds":[{"protocol":"freedom"}]})";
    const fs::path file = dir_.path() / ("v2ray-" + std::to_string(port) + ".json");
    std::ofstream(file) << config;
    auto c = Child::Start({v2ray_, "-config", file.string()}, dir_.path(), V2rayLog(port), dir_.path() / "v2ray.err");
    if (!c || !WaitTcpListening(port, 10s)) {
      // ASSERT macros need a void function, so the failure is recorded here and 0 tells the caller
      // that there is no server. The Child is still owned by `c`, whose destructor kills a process
      // that started but never listened.
      ADD_FAILURE() << "v2ray did not start: " << ReadFile(V2rayLog(port)) << config;
      return 0;
    }
    // Keeping the Child keeps the server alive; dropping it would kill the process on return.
    servers_.push_back(std::move(c));
    return port;
  }
  // v2ray's stdout, one file per port. A running server holds its port, so servers of one test do
  // not share a log.
  fs::path V2rayLog(std::uint16_t port) const { return dir_.path() / ("v2ray-" + std::to_string(port) + ".out"); }

  // alterId 0 selects VMess's AEAD request header and a larger value the older form, so the
  // outbound must be given the same number. No cipher is configured here: the client names it in
  // its request, and one server can serve cases with different ciphers.
  std::uint16_t VmessServer(int alter_id, const Stream& s) {
    return StartV2ray(
        "vmess", R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":)" + std::to_string(alter_id) + "}]}",
        s);
  }
  std::uint16_t VlessServer(const Stream& s) {
    // VLESS has no encryption of its own, and v2ray requires "decryption":"none" to be spelled out
    // for it.
    return StartV2ray("vless", R"({"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})", s);
  }
  std::uint16_t TrojanServer(const Stream& s) {
    return StartV2ray("trojan", R"({"clients":[{"password":")" + std::string(kPassword) + R"("}]})", s);
  }

  // curl through the mixed listener; the SHA-256 of the body or "curl exit N: error".
  std::string CurlSha(std::chrono::seconds limit = 30s) {
    // The listener starts on the first call and is reused: later cases change only the route
    // behind it, and mixed_port_ stays nonzero.
    if (mixed_port_ == 0) mixed_port_ = PortOf(listeners_->Start(Kind::kMixed).Address());
    const fs::path body = dir_.path() / "body";
    // Every case downloads the same blob, so a body left by an earlier case would carry the right
    // digest and could hide a failure.
    fs::remove(body);
    // curl honours -q only as its first argument; it then ignores any user configuration file.
    auto c = Child::Start({curl_, "-q", "-sS", "--max-time", std::to_string(limit.count()), "--socks5-hostname",
                           "127.0.0.1:" + std::to_string(mixed_port_), "-o", body.string(), Url()},
                          dir_.path(), dir_.path() / "curl.out", dir_.path() / "curl.err");
    // curl should stop by itself at `limit`; the extra 10 s only catch a curl that does not, which
    // Wait kills and reports as -1. -2 means that curl could not be started.
    const int rc = c ? c->Wait(limit + 10s) : -2;
    // This text can never equal a hex digest, so callers compare a single string for success and
    // failure alike, and a failed EXPECT_EQ prints curl's own message.
    if (rc != 0) return "curl exit " + std::to_string(rc) + ": " + ReadFile(dir_.path() / "curl.err");
    return Sha256Hex(ReadFile(body));
  }

  // A template because VmessOption and VlessOption are separate types that share these field
  // names. It mirrors StartV2ray: {"ws", true} gives network "ws", TLS on and the path /ws.
  template <class Option>
  void FillTLS(Option& o, const Stream& s) {
    // The outbound options express plain TCP as an empty network name.
    o.network = s.network == "tcp" ? "" : s.network;
    o.tls = s.tls;
    // Set for streams without TLS too. It is the fingerprint of the certificate made in SetUp,
    // which every TLS server here presents.
    o.fingerprint = pin_;
    if (s.network == "ws") o.ws_opts = ob::WSOptions{.path = "/ws"};
    if (s.network == "h2") o.h2_opts = ob::HTTP2Options{.host = {"h2.e2e.test"}, .path = "/h2"};
    if (s.network == "http") o.http_opts = ob::HTTPOptions{.path = {"/cam"}};
  }

  std::shared_ptr<ob::Vmess> Vmess(std::uint16_t port, const std::string& cipher, int alter_id, const Stream& s,
                                   const std::string& uuid = kUUID, bool global_padding = false) {
    ob::VmessOption o;
    o.name = "vmess";
    o.server = "127.0.0.1";
    o.port = port;
    o.uuid = uuid;
    o.alter_id = alter_id;
    o.cipher = cipher;
    o.udp = true;
    o.global_padding = global_padding;
    FillTLS(o, s);
    auto a = ob::NewVmess(o);
    // The function returns a value, so ASSERT cannot be used; googletest reports the exception as
    // a failure of the running test.
    if (!a.has_value()) throw std::runtime_error(a.error().Text());
    return *a;
  }

  std::shared_ptr<ob::Vless> Vless(std::uint16_t port, const Stream& s, const std::string& encoding = "",
                                   const std::string& uuid = kUUID) {
    ob::VlessOption o;
    o.name = "vless";
    o.server = "127.0.0.1";
    o.port = port;
    o.uuid = uuid;
    o.udp = true;
    o.packet_encoding = encoding;
    FillTLS(o, s);
    auto a = ob::NewVless(o);
    if (!a.has_value()) throw std::runtime_error(a.error().Text());
    return *a;
  }

  // Trojan is defined on top of TLS, so `s.tls` is not read and callers pass true to match the
  // server. Only "tcp" and "ws" get their options filled in here.
  std::shared_ptr<ob::Trojan> Trojan(std::uint16_t port, const Stream& s, const std::string& password = kPassword) {
    ob::TrojanOption o;
    o.name = "trojan";
    o.server = "127.0.0.1";
    o.port = port;
    o.password = password;
    o.udp = true;
    o.network = s.network == "tcp" ? "" : s.network;
    o.fingerprint = pin_;
    if (s.network == "ws") o.ws_opts = ob::WSOptions{.path = "/ws"};
    auto a = ob::NewTrojan(o);
    if (!a.has_value()) throw std::runtime_error(a.error().Text());
    return *a;
  }

  // Debian's trojan server on a new port; its fallback is the HTTP server.
  std::uint16_t StartTrojanGfw() {
    const std::string bin = FindProgram({"/usr/bin/trojan"});
    // No failure is recorded for a missing program, so callers can treat this server as optional.
    if (bin.empty()) return 0;
    const std::uint16_t port = FreeLoopbackPort();
    // Uses the same certificate files as v2ray, so pin_ fits this server as well.
    const std::string config = R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port) +
                               R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(http_port_) +
                               R"(,"password":[")" + kPassword + R"("],"log_level":2,"ssl":{"cert":")" + cert_ +
                               R"(","key":")" + key_ + R"(","alpn":["http/1.1"]}})";
    const fs::path file = dir_.path() / "trojan.json";
    std::ofstream(file) << config;
    auto c =
        Child::Start({bin, "-c", file.string()}, dir_.path(), dir_.path() / "trojan.out", dir_.path() / "trojan.err");
    if (!c || !WaitTcpListening(port, 10s)) {
      ADD_FAILURE() << "trojan did not start: " << ReadFile(dir_.path() / "trojan.err");
      return 0;
    }
    servers_.push_back(std::move(c));
    return port;
  }

  void StartDnsmasq() {
    if (dig_.empty()) GTEST_SKIP() << "dig is not installed (Debian package dnsutils)";
    if (dnsmasq_bin_.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    // The port is only known to have been free a moment ago and may be taken before dnsmasq binds
    // it, so each attempt picks a new one. A child that did not answer is killed at the end of its
    // round.
    for (int attempt = 0; attempt < 3 && !dnsmasq_; ++attempt) {
      dns_port_ = FreeLoopbackPort();
      auto child =
          Child::Start({dnsmasq_bin_, "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                        "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(dns_port_),
                        "--address=/" + std::string(kName) + "/" + kAnswer,
                        "--pid-file=" + (dir_.path() / "dnsmasq.pid").string(), "--log-facility=-"},
                       dir_.path(), dir_.path() / "dnsmasq.out", dir_.path() / "dnsmasq.err");
      if (!child) continue;
      bool answered = false;
      // Polling ends early when dnsmasq exits, for instance because it could not bind. The inner
      // assignment records which of the two conditions ended the wait.
      WaitUntil([&] { return child->Exited() || (answered = Dig(dns_port_) == kAnswer); }, 10s);
      if (answered) dnsmasq_ = std::move(child);
    }
    ASSERT_TRUE(dnsmasq_) << "dnsmasq did not answer";
    // One acceptor serves all cases: it always targets dnsmasq, and the outbound under test is
    // chosen by the route set before each query.
    tunnel::tunneltest::Options options;
    options.dst_ip = *netip::Addr::Parse("127.0.0.1");
    options.dst_port = dns_port_;
    auto a = tunnel::tunneltest::Acceptor::Start(tunnel::road::Default(), options);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    acceptor_ = *a;
  }

  // Without -b, dig sends from a port it does not fix, normally a new one per run, so a case does
  // not ride on the UDP flow of the case before it.
  std::string Dig(std::uint16_t port) {
    const fs::path out = dir_.path() / "dig.out";
    // Two tries of 3 s each take about 6 s at most, well inside the 15 s wait.
    auto c = Child::Start({dig_, "@127.0.0.1", "-p", std::to_string(port), "+short", "+tries=2", "+time=3", kName, "A"},
                          dir_.path(), out, dir_.path() / "dig.err");
    // An empty string never equals kAnswer, so a dig that failed, timed out or did not start reads
    // as no answer.
    if (!c || c->Wait(15s) != 0) return "";
    std::string a = ReadFile(out);
    while (!a.empty() && (a.back() == '\n' || a.back() == ' ')) a.pop_back();
    return a;
  }
  // Needs the acceptor that StartDnsmasq sets up as its last step.
  std::string DigThroughTunnel() { return Dig(acceptor_->UdpAddr().port()); }

  // Declared first and so destroyed last: the Child members below have killed their processes
  // before the directory with their logs, keys and configuration is removed.
  TempDir dir_;
  std::string v2ray_, curl_, dig_, dnsmasq_bin_, cert_, key_, pin_, body_sha_;
  std::uint16_t http_port_ = 0, mixed_port_ = 0, dns_port_ = 0;
  std::unique_ptr<Child> http_, dnsmasq_;
  std::vector<std::unique_ptr<Child>> servers_;
  std::unique_ptr<Listeners> listeners_;
  std::shared_ptr<tunnel::tunneltest::Acceptor> acceptor_;
};

TEST_F(V2rayE2E, VmessEverySecurityAndHeaderFormOverTcpAndTls) {
  struct Case {
    const char* cipher;
    int alter_id;
    Stream stream;
    bool global_padding = false;
  };
  // alter_id goes to both the server and the outbound, while cipher and padding are set on the
  // outbound alone. Rows that leave out the last field run without global padding, and "AUTO"
  // checks that the cipher name is accepted in upper case.
  const Case cases[] = {
      {"aes-128-gcm", 0, {"tcp", false}, true},
      {"chacha20-poly1305", 0, {"tcp", true}, true},
      {"auto", 0, {"tcp", false}},
      {"aes-128-gcm", 0, {"tcp", true}},
      {"chacha20-poly1305", 0, {"tcp", false}},
      {"none", 0, {"tcp", false}},
      {"zero", 0, {"tcp", true}},
      {"aes-128-cfb", 0, {"tcp", false}},
      {"aes-128-gcm", 4, {"tcp", false}},
      {"aes-128-cfb", 2, {"tcp", true}},
      {"chacha20-poly1305", 1, {"tcp", false}},
      {"AUTO", 0, {"tcp", false}},
  };
  for (const auto& c : cases) {
    const std::uint16_t port = VmessServer(c.alter_id, c.stream);
    ASSERT_NE(port, 0);
    // The route must be replaced before curl starts, or the download would go through the previous
    // case's outbound.
    tunnel::road::testing::RouteAllTo("vmess", Vmess(port, c.cipher, c.alter_id, c.stream, kUUID, c.global_padding));
    EXPECT_EQ(CurlSha(), body_sha_) << c.cipher << " alterId " << c.alter_id << " tls " << c.stream.tls << " padding "
                                    << c.global_padding;
  }
}

TEST_F(V2rayE2E, VmessOverEveryTransportV2rayServes) {
  // v2ray 4.34 has no gRPC transport: that network is covered by our own
  // transport tests only.
  const Stream streams[] = {{"ws", false}, {"ws", true}, {"h2", true}, {"http", false}, {"http", true}};
  for (const auto& s : streams) {
    const std::uint16_t port = VmessServer(0, s);
    ASSERT_NE(port, 0);
    tunnel::road::testing::RouteAllTo("vmess", Vmess(port, "aes-128-gcm", 0, s));
    EXPECT_EQ(CurlSha(), body_sha_) << s.network << " tls " << s.tls;
  }
}

TEST_F(V2rayE2E, VlessOverTcpTlsAndTransports) {
  const Stream streams[] = {{"tcp", false}, {"tcp", true}, {"ws", false}, {"ws", true}, {"h2", true}, {"http", false}};
  for (const auto& s : streams) {
    const std::uint16_t port = VlessServer(s);
    ASSERT_NE(port, 0);
    tunnel::road::testing::RouteAllTo("vless", Vless(port, s));
    EXPECT_EQ(CurlSha(), body_sha_) << s.network << " tls " << s.tls;
  }
}

TEST_F(V2rayE2E, TrojanOverTlsAndWebSocketAndAgainstDebiansTrojan) {
  for (const Stream& s : {Stream{"tcp", true}, Stream{"ws", true}}) {
    const std::uint16_t port = TrojanServer(s);
    ASSERT_NE(port, 0);
    tunnel::road::testing::RouteAllTo("trojan", Trojan(port, s));
    EXPECT_EQ(CurlSha(), body_sha_) << "v2ray " << s.network;
  }
  const std::uint16_t gfw = StartTrojanGfw();
  // The v2ray cases above have run by now; a failure recorded there still fails the test despite
  // the skip.
  if (gfw == 0) GTEST_SKIP() << "trojan is not installed (Debian package trojan)";
  tunnel::road::testing::RouteAllTo("trojan", Trojan(gfw, Stream{"tcp", true}));
  EXPECT_EQ(CurlSha(), body_sha_) << "trojan-gfw";
}

TEST_F(V2rayE2E, WrongUserIdOrPasswordFailsWithoutHanging) {
  // A well-formed id, so the outbound can be built and it is the server that has to refuse it.
  const std::string other = "0b7c1a3e-97b2-4d55-8a35-6e0d6c1f2a90";
  const std::uint16_t vl = VlessServer({"tcp", true});
  const std::uint16_t tr = TrojanServer({"tcp", true});
  struct Case {
    const char* name;
    std::function<constant::ProxyAdapterPtr()> outbound;
  };
  // The outbounds are made by callbacks, so each one is built only when its case begins. They
  // capture the ports and `other` by reference and must not outlive this test body.
  std::vector<Case> cases = {
      {"vless",
       [&] {
         return Vless(vl, {"tcp", true}, "", other);
       }},
      {"trojan",
       [&] {
         return Trojan(tr, {"tcp", true}, "wrong");
       }},
  };
  for (const auto& c : cases) {
    tunnel::road::testing::RouteAllTo("p", c.outbound());
    const auto start = std::chrono::steady_clock::now();
    // curl's own limit of 20 s is deliberately above the 10 s bound checked next: a connection
    // that hangs would take about 20 s and fail that check, whereas a refusal returns early.
    EXPECT_NE(CurlSha(20s), body_sha_) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name << " hung";
  }
  const std::uint16_t gfw = StartTrojanGfw();
  if (gfw != 0) {
    // Debian's trojan hands an unknown password to its fallback (here the
    // HTTP server itself), which answers the garbage with an error page.
    tunnel::road::testing::RouteAllTo("p", Trojan(gfw, {"tcp", true}, "wrong"));
    // curl runs without --fail, so an error page may count as a successful download; its digest
    // still differs from the blob's.
    EXPECT_NE(CurlSha(20s), body_sha_);
  }
}

// A VMess server that rejects a user keeps reading the connection without
// answering, so a prober learns nothing; the client waits as for any slow
// target. What matters is that giving up frees everything: once curl ends,
// our side closes the connection and the server ends its side.
TEST_F(V2rayE2E, VmessRejectedUserIsReleasedWhenTheClientGivesUp) {
  const std::string other = "0b7c1a3e-97b2-4d55-8a35-6e0d6c1f2a90";
  // Covers both request header forms: 0 for AEAD, 2 for the older one.
  for (int alter_id : {0, 2}) {
    const std::uint16_t port = VmessServer(alter_id, {"tcp", false});
    tunnel::road::testing::RouteAllTo("p", Vmess(port, "auto", alter_id, {"tcp", false}, other));
    // The server does not answer, so the 3 s limit is what ends curl, and the result is its exit
    // text instead of a digest.
    EXPECT_NE(CurlSha(3s), body_sha_) << alter_id;
    // Polled because the server writes its log in its own time. The log belongs to this port, so
    // the line from the alterId 0 round cannot satisfy the round with 2.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(V2rayLog(port)).find("invalid user") != std::string::npos; }, 10s))
        << "alterId " << alter_id << ": the connection stayed open: " << ReadFile(V2rayLog(port));
  }
}

TEST_F(V2rayE2E, DigOverEveryUdpEncodingTheServersServe) {
  StartDnsmasq();
  // Shared by the first two cases, which differ only in the cipher that the client picks.
  const std::uint16_t vm = VmessServer(0, {"tcp", false});
  const std::uint16_t vm_tls = VmessServer(0, {"ws", true});
  const std::uint16_t vl = VlessServer({"tcp", true});
  const std::uint16_t tr = TrojanServer({"tcp", true});
  struct Case {
    const char* name;
    std::function<constant::ProxyAdapterPtr()> outbound;
  };
  std::vector<Case> cases = {
      {"vmess plain udp",
       [&] {
         return Vmess(vm, "aes-128-gcm", 0, {"tcp", false});
       }},
      {"vmess cfb udp",
       [&] {
         return Vmess(vm, "aes-128-cfb", 0, {"tcp", false});
       }},
      {"vmess xudp over wss",
       [&] {
         // Filled in by hand because the Vmess helper has no parameter for packet_encoding.
         ob::VmessOption o;
         o.name = "vmess";
         o.server = "127.0.0.1";
         o.port = vm_tls;
         o.uuid = kUUID;
         o.cipher = "chacha20-poly1305";
         o.udp = true;
         o.packet_encoding = "xudp";
         FillTLS(o, {"ws", true});
         return constant::ProxyAdapterPtr(*ob::NewVmess(o));
       }},
      {"vless xudp",
       [&] {
         // Leaves packet_encoding empty, so this case runs with the outbound's own default.
         return Vless(vl, {"tcp", true});
       }},
      {"trojan",
       [&] {
         return Trojan(tr, {"tcp", true});
       }},
  };
  for (const auto& c : cases) {
    tunnel::road::testing::RouteAllTo("p", c.outbound());
    EXPECT_EQ(DigThroughTunnel(), kAnswer) << c.name;
  }
  const std::uint16_t gfw = StartTrojanGfw();
  // Debian's trojan is an extra here: without it the test still counts with the cases above and is
  // not marked as skipped.
  if (gfw != 0) {
    tunnel::road::testing::RouteAllTo("p", Trojan(gfw, {"tcp", true}));
    EXPECT_EQ(DigThroughTunnel(), kAnswer) << "trojan-gfw";
  }
}

}  // namespace
}  // namespace harlix::e2e
