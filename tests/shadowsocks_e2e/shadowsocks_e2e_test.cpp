// Shadowsocks against shadowsocks-libev and against ourselves, on loopback:
// the bytes of a few MiB arrive intact (SHA-256) for every method both
// sides know, DNS answers come back over the UDP paths, and a wrong key,
// garbage or a replayed connection fails fast without an answer while the
// server keeps serving others.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <filesystem>

#include "Harlix/adapter/outbound/shadowsocks.h"
#include "Harlix/adapter/parser.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/listener/parse/parse.h"
#include "Harlix/listener/shadowsocks/server.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"
#include "tests/listener_e2e/fixture.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ss = listener::shadowsocks;

// Each test builds a chain of proxy hops on loopback and sends a known payload through it: a 4 MiB
// blob from a Python HTTP server, compared by SHA-256, or one DNS name answered by dnsmasq. SetUp
// starts the HTTP server; the tests add libev programs, our outbound or our server on fresh ports
// and steer traffic by changing the rules of the shared default tunnel. Where that tunnel holds
// both ends of a chain, a rule on the inbound type keeps the traffic from looping. StartDnsmasq
// must run before DnsAcceptorPort, which uses the port it picked.
constexpr size_t kBodySize = 4 << 20;
constexpr const char* kPassword = "loopback-secret";
constexpr const char* kName = "ss.e2e.test";
// Lies in a range reserved for documentation, so a matching answer points to dnsmasq and not to
// some real name server.
constexpr const char* kAnswer = "192.0.2.77";

// The methods shadowsocks-libev and we both know.
const char* const kLibevMethods[] = {"aes-128-gcm",
                                     "aes-192-gcm",
                                     "aes-256-gcm",
                                     "chacha20-ietf-poly1305",
                                     "xchacha20-ietf-poly1305",
                                     "aes-128-cfb",
                                     "aes-192-cfb",
                                     "aes-256-cfb",
                                     "aes-128-ctr",
                                     "aes-192-ctr",
                                     "aes-256-ctr",
                                     "rc4-md5",
                                     "chacha20",
                                     "chacha20-ietf"};

class ShadowsocksE2E : public ::testing::Test {
 protected:
  // Skips when something the whole suite needs is absent. A missing ss-tunnel, dig or dnsmasq does
  // not skip here, since the TCP tests run without them. Skipping leaves the method at once, so
  // the later members stay empty and TearDown has to cope with that.
  void SetUp() override {
    ss_server_ = FindProgram({"/usr/bin/ss-server"});
    ss_local_ = FindProgram({"/usr/bin/ss-local"});
    ss_tunnel_ = FindProgram({"/usr/bin/ss-tunnel"});
    curl_ = FindProgram({"/usr/bin/curl", "/bin/curl"});
    dig_ = FindProgram({"/usr/bin/dig", "/bin/dig"});
    dnsmasq_bin_ = FindProgram({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"});
    const std::string python = FindProgram({"/usr/bin/python3", "/bin/python3"});
    if (ss_server_.empty() || ss_local_.empty()) GTEST_SKIP() << "shadowsocks-libev is not installed";
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed (Debian package curl)";
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    const fs::path www = dir_.path() / "www";
    fs::create_directory(www);
    WriteRandomFile(www / "blob", kBodySize, 29);
    // The expected sum comes from the very file the HTTP server hands out, so a mismatch in
    // CurlSha means the bytes changed on the way or the transfer failed.
    body_sha_ = Sha256Hex(ReadFile(www / "blob"));
    http_port_ = FreeLoopbackPort();
    http_ = Child::Start(
        {python, "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.string(), std::to_string(http_port_)},
        dir_.path(), dir_.path() / "http.out", dir_.path() / "http.err");
    ASSERT_TRUE(http_ && WaitTcpListening(http_port_, 15s)) << ReadFile(dir_.path() / "http.err");
    listeners_ = std::make_unique<Listeners>();
  }
  // Runs after a skipped SetUp too, hence the check on acceptor_; the loop and the reset do
  // nothing on empty members. Our servers are closed and waited for one by one before they are
  // destroyed, and the listeners go last.
  void TearDown() override {
    if (acceptor_) acceptor_->Close();
    for (auto& s : servers_) s->Close(), s->WaitBlocking();
    servers_.clear();
    listeners_.reset();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/blob"; }

  // A libev program with `args`, once it listens on TCP `port`.
  std::unique_ptr<Child> StartLibev(const std::string& program, std::vector<std::string> args, std::uint16_t port,
                                    const std::string& tag) {
    // The program's own path goes first, as argv[0]. A null result means either that the start
    // failed or that the port did not open in 10 s; the tag names the log file that tells which.
    // Readiness is judged by TCP alone, even where the caller goes on to use UDP.
    args.insert(args.begin(), program);
    auto c = Child::Start(args, dir_.path(), dir_.path() / (tag + ".out"), dir_.path() / (tag + ".err"));
    if (!c || !WaitTcpListening(port, 10s)) return nullptr;
    return c;
  }
  // The -u flag makes ss-server relay UDP besides TCP, which the dig test depends on.
  std::unique_ptr<Child> SsServer(std::uint16_t port, const std::string& method, const std::string& key) {
    return StartLibev(ss_server_, {"-s", "127.0.0.1", "-p", std::to_string(port), "-k", key, "-m", method, "-u"}, port,
                      "ss-server");
  }

  // curl through a SOCKS5 proxy at `socks_port`; the SHA-256 of the body or
  // "curl exit N: error".
  std::string CurlSha(std::uint16_t socks_port) {
    const fs::path body = dir_.path() / "body";
    // Without this, a download left by the previous method could be hashed in place of one that
    // failed.
    fs::remove(body);
    // -q must be curl's first argument to keep the user's curlrc out. Its own limit of 30 s lies
    // below the 40 s wait, so a stalled transfer normally ends with curl's error text rather than
    // with the wait running out.
    auto c = Child::Start({curl_, "-q", "-sS", "--max-time", "30", "--socks5",
                           "127.0.0.1:" + std::to_string(socks_port), "-o", body.string(), Url()},
                          dir_.path(), dir_.path() / "curl.out", dir_.path() / "curl.err");
    const int rc = c ? c->Wait(40s) : -2;
    if (rc != 0) return "curl exit " + std::to_string(rc) + ": " + ReadFile(dir_.path() / "curl.err");
    return Sha256Hex(ReadFile(body));
  }

  // Throws on a refused option, because gtest's ASSERT macros work only in functions that return
  // void. With uot set, UDP packets travel inside a TCP stream, in the format uot_version selects.
  std::shared_ptr<adapter::outbound::ShadowSocks> Outbound(std::uint16_t port, const std::string& method,
                                                           const std::string& key, bool uot = false,
                                                           int uot_version = 0) {
    adapter::outbound::ShadowSocksOption o;
    o.name = "ss";
    o.server = "127.0.0.1";
    o.port = port;
    o.password = key;
    o.cipher = method;
    o.udp = true;
    o.udp_over_tcp = uot;
    o.udp_over_tcp_version = uot_version;
    auto a = adapter::outbound::NewShadowSocks(o);
    if (!a.has_value()) throw std::runtime_error(a.error().Text());
    return *a;
  }

  // servers_ owns each listener until TearDown, so the servers of earlier methods keep running
  // while later ones are tested, and each call needs a port of its own. The returned reference
  // survives growth of the vector because the elements are pointers.
  ss::Listener& OurServer(std::uint16_t port, const std::string& method, const std::string& key) {
    ss::ShadowsocksServer cfg;
    cfg.enable = true;
    cfg.listen = "127.0.0.1:" + std::to_string(port);
    cfg.cipher = method;
    cfg.password = key;
    cfg.udp = true;
    auto l = ss::Listener::New(cfg, tunnel::road::Default());
    if (!l.has_value()) throw std::runtime_error(l.error().Text());
    servers_.push_back(std::move(*l));
    return *servers_.back();
  }

  void StartDnsmasq() {
    if (dig_.empty()) GTEST_SKIP() << "dig is not installed (Debian package dnsutils)";
    if (dnsmasq_bin_.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    // The port was merely free when it was looked up and can be taken before dnsmasq binds it, so
    // each attempt picks a new one.
    for (int attempt = 0; attempt < 3 && !dnsmasq_; ++attempt) {
      dns_port_ = FreeLoopbackPort();
      // The host's configuration, upstream servers and hosts file are all shut out, which leaves
      // the one --address entry as the source of the answer.
      auto child =
          Child::Start({dnsmasq_bin_, "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                        "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(dns_port_),
                        "--address=/" + std::string(kName) + "/" + kAnswer,
                        "--pid-file=" + (dir_.path() / "dnsmasq.pid").string(), "--log-facility=-"},
                       dir_.path(), dir_.path() / "dnsmasq.out", dir_.path() / "dnsmasq.err");
      if (!child) continue;
      bool answered = false;
      // Waiting ends early when the child exits, for instance because its port was taken; answered
      // then stays false and the next attempt begins. The child is kept only after it has really
      // answered a query, not merely started.
      WaitUntil([&] { return child->Exited() || (answered = Dig(dns_port_) == kAnswer); }, 10s);
      if (answered) dnsmasq_ = std::move(child);
    }
    ASSERT_TRUE(dnsmasq_) << "dnsmasq did not answer";
  }

  // Returns the bare address, or an empty string on failure, which never equals kAnswer. Two tries
  // of 3 s each take about 6 s at worst, well inside the 15 s wait.
  std::string Dig(std::uint16_t port) {
    const fs::path out = dir_.path() / "dig.out";
    auto c = Child::Start({dig_, "@127.0.0.1", "-p", std::to_string(port), "+short", "+tries=2", "+time=3", kName, "A"},
                          dir_.path(), out, dir_.path() / "dig.err");
    if (!c || c->Wait(15s) != 0) return "";
    // dig ends its output with a newline, which would spoil the exact comparison with kAnswer.
    std::string a = ReadFile(out);
    while (!a.empty() && (a.back() == '\n' || a.back() == ' ')) a.pop_back();
    return a;
  }

  // A UDP and TCP acceptor whose flows go to the DNS server.
  std::uint16_t DnsAcceptorPort() {
    tunnel::tunneltest::Options options;
    options.dst_ip = *netip::Addr::Parse("127.0.0.1");
    // Copied at this moment, so StartDnsmasq must already have settled on its port.
    options.dst_port = dns_port_;
    auto a = tunnel::tunneltest::Acceptor::Start(tunnel::road::Default(), options);
    if (!a.has_value()) throw std::runtime_error(a.error().Text());
    // Held by the fixture so that the acceptor outlives this call; TearDown closes it.
    acceptor_ = *a;
    return acceptor_->UdpAddr().port();
  }

  // Declared first and therefore destroyed last, after the child processes whose logs and served
  // files lie in it.
  TempDir dir_;
  // An empty path means the program was not found.
  std::string ss_server_, ss_local_, ss_tunnel_, curl_, dig_, dnsmasq_bin_;
  std::string body_sha_;
  std::uint16_t http_port_ = 0, dns_port_ = 0;
  std::unique_ptr<Child> http_, dnsmasq_;
  std::unique_ptr<Listeners> listeners_;
  std::vector<std::unique_ptr<ss::Listener>> servers_;
  std::shared_ptr<tunnel::tunneltest::Acceptor> acceptor_;
};

TEST_F(ShadowsocksE2E, CurlThroughOurOutboundToLibevServerForEverySharedMethod) {
  // One inbound serves all rounds; in each round just the outbound named ss behind it is replaced.
  // The path is curl, mixed listener, tunnel, our outbound, ss-server, HTTP server.
  auto& mixed = listeners_->Start(Kind::kMixed);
  const std::uint16_t mixed_port = PortOf(mixed.Address());
  for (const char* method : kLibevMethods) {
    const std::uint16_t port = FreeLoopbackPort();
    auto server = SsServer(port, method, kPassword);
    ASSERT_TRUE(server) << method << ": " << ReadFile(dir_.path() / "ss-server.err");
    tunnel::road::testing::RouteAllTo("ss", Outbound(port, method, kPassword));
    EXPECT_EQ(CurlSha(mixed_port), body_sha_) << method;
  }
}

TEST_F(ShadowsocksE2E, LibevLocalThroughOurServerForEverySharedMethod) {
  for (const char* method : kLibevMethods) {
    const std::uint16_t port = FreeLoopbackPort();
    OurServer(port, method, kPassword);
    // ss-local is itself the SOCKS5 proxy curl talks to, so no listener of ours is needed on the
    // client side.
    const std::uint16_t local = FreeLoopbackPort();
    auto client = StartLibev(ss_local_,
                             {"-s", "127.0.0.1", "-p", std::to_string(port), "-l", std::to_string(local), "-b",
                              "127.0.0.1", "-k", kPassword, "-m", method},
                             local, "ss-local");
    ASSERT_TRUE(client) << method << ": " << ReadFile(dir_.path() / "ss-local.err");
    EXPECT_EQ(CurlSha(local), body_sha_) << method;
  }
}

TEST_F(ShadowsocksE2E, OurOutboundAgainstOurServerForMethodsLibevLacks) {
  auto& mixed = listeners_->Start(Kind::kMixed);
  const std::uint16_t mixed_port = PortOf(mixed.Address());
  const char* const methods[] = {
      "none",      "aes-128-ccm", "aes-192-ccm", "aes-256-ccm", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305",
      "xchacha20", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm"};
  for (const char* method : methods) {
    const std::uint16_t port = FreeLoopbackPort();
    OurServer(port, method, kPassword);
    // The rules set next refer to this outbound by its name, ss. Their order matters: curl's
    // connection comes in through the mixed listener, misses the IN-TYPE rule and goes to ss; the
    // same request then emerges from our server, matches IN-TYPE and goes DIRECT. With MATCH first
    // it would enter ss again and never reach the HTTP server.
    tunnel::road::testing::RouteAllTo("ss", Outbound(port, method, kPassword));
    // One tunnel serves both ends: what our server receives goes DIRECT.
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("IN-TYPE", "SHADOWSOCKS", "DIRECT"),
                                              tunnel::road::testing::Rule("MATCH", "", "ss")},
                                             {}, {});
    EXPECT_EQ(CurlSha(mixed_port), body_sha_) << method;
  }
}

TEST_F(ShadowsocksE2E, DigOverUdpBothWays) {
  StartDnsmasq();
  const std::uint16_t acceptor_port = DnsAcceptorPort();
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    // dig → our tunnel → our outbound → ss-server → dnsmasq.
    const std::uint16_t port = FreeLoopbackPort();
    auto server = SsServer(port, method, kPassword);
    ASSERT_TRUE(server) << method;
    tunnel::road::testing::RouteAllTo("ss", Outbound(port, method, kPassword));
    EXPECT_EQ(Dig(acceptor_port), kAnswer) << "outbound, " << method;

    // dig → ss-tunnel → our server → DIRECT → dnsmasq.
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")}, {}, {});
    // Without ss-tunnel the outbound half still runs for each method; just the server half is left
    // out.
    if (ss_tunnel_.empty()) continue;
    const std::uint16_t ours = FreeLoopbackPort();
    // What this server receives passes through the default tunnel as well, so the DIRECT rule must
    // already be in place; under the earlier route the query would go out through ss.
    OurServer(ours, method, kPassword);
    const std::uint16_t local = FreeLoopbackPort();
    // ss-tunnel passes whatever reaches its local port on to the fixed -L target, so dig can query
    // that port as if it were dnsmasq itself.
    auto tunnel =
        StartLibev(ss_tunnel_,
                   {"-s", "127.0.0.1", "-p", std::to_string(ours), "-l", std::to_string(local), "-b", "127.0.0.1", "-L",
                    "127.0.0.1:" + std::to_string(dns_port_), "-k", kPassword, "-m", method, "-u"},
                   local, "ss-tunnel");
    ASSERT_TRUE(tunnel) << ReadFile(dir_.path() / "ss-tunnel.err");
    EXPECT_EQ(Dig(local), kAnswer) << "server, " << method;
  }
}

TEST_F(ShadowsocksE2E, UdpOverTcpToOurServer) {
  StartDnsmasq();
  const std::uint16_t acceptor_port = DnsAcceptorPort();
  // OurServer takes no version, so the same server settings must serve both; just the client's
  // choice differs between the rounds. dig still sends plain UDP to the acceptor, and the outbound
  // turns it into a stream.
  for (int version : {1, 2}) {
    const std::uint16_t port = FreeLoopbackPort();
    OurServer(port, "aes-256-gcm", kPassword);
    tunnel::road::testing::RouteAllTo("ss", Outbound(port, "aes-256-gcm", kPassword, true, version));
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("IN-TYPE", "SHADOWSOCKS", "DIRECT"),
                                              tunnel::road::testing::Rule("MATCH", "", "ss")},
                                             {}, {});
    EXPECT_EQ(Dig(acceptor_port), kAnswer) << "version " << version;
  }
}

// A raw client's view of one connection: what came back, and whether the
// server closed it within the limit.
struct Outcome {
  std::string reply;
  // Stays false when the connection cannot be made or the time runs out, so neither passes for a
  // server that closed.
  bool closed = false;
};

// Sends the bytes as they are, with no encryption of its own, and collects the raw reply. The
// lambda captures nothing and takes its values as parameters, which live in the coroutine's frame
// across each suspension.
Outcome Exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
  return testing::RunTask([](std::uint16_t port, std::string bytes, std::chrono::milliseconds limit) -> Task<Outcome> {
    Outcome o;
    auto c = co_await common::socket::DialTcp(Context::Background(),
                                              netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), port));
    if (!c.has_value()) co_return o;
    co_await net::WriteAll(**c, std::as_bytes(std::span(bytes.data(), bytes.size())));
    (*c)->SetReadDeadline(Clock::now() + limit);
    std::vector<std::byte> buf(65536);
    // The deadline was set once, so limit covers the whole reply and not each single read.
    while (true) {
      auto n = co_await (*c)->Read(buf);
      if (!n.has_value()) {
        // A timeout means the server still held the connection; any other error, such as end of
        // stream or a reset, counts as closed.
        o.closed = !n.error().IsTimeout();
        break;
      }
      o.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (*c)->Close();
    co_return o;
  }(port, bytes, limit));
}

TEST_F(ShadowsocksE2E, OurServerClosesGarbageReplaysAndWrongKeysSilentlyAndServesOthers) {
  const std::uint16_t port = FreeLoopbackPort();
  OurServer(port, "aes-128-gcm", kPassword);

  // A real request as our outbound sends it: salt, request and data.
  const auto request = [&](const std::string& key) {
    // The method writes into a recorder instead of a socket, so the finished request can be sent
    // later, and more than once.
    auto rec = std::make_shared<transport::shadowsocks::testing::RecordConn>();
    auto m = *transport::shadowsocks::method::CreateMethod("aes-128-gcm", key);
    // The target in SOCKS5 form: type 1 for IPv4, four address bytes, then the port with its high
    // byte first. Port 8080, or 0x1F90, would give 0x1F and 0x90.
    std::vector<std::byte> dest = {std::byte{1},
                                   std::byte{127},
                                   std::byte{0},
                                   std::byte{0},
                                   std::byte{1},
                                   std::byte(http_port_ >> 8),
                                   std::byte(http_port_ & 0xff)};
    auto conn = m->DialEarlyConn(rec, dest);
    const std::string get = "GET /blob HTTP/1.0\r\n\r\n";
    testing::RunTask(conn->Write(std::as_bytes(std::span(get.data(), get.size()))));
    return rec->Written();
  };
  // Built once and kept, since the replay must repeat the very same salt; calling request again
  // would make a new one.
  const std::string good = request(kPassword);
  // Long enough for the server to reach a verdict: aes-128-gcm needs a 16-byte salt plus a 2-byte
  // length with its 16-byte tag, 34 bytes in all. Fewer bytes would leave it waiting for more
  // instead of failing the check.
  std::string garbage(300, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(garbage.data()), static_cast<int>(garbage.size()));

  // The recorded request is served once: a response of the body's size
  // (plus framing) comes back.
  const Outcome first = Exchange(port, good, 10s);
  // This exchange must come before the cases below, because it is what makes the salt a used one.
  // The reply is still encrypted, so just its size is checked: the body plus HTTP headers, salt
  // and tags must exceed 4 MiB.
  EXPECT_GT(first.reply.size(), kBodySize);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"replayed salt", good}, {"wrong key", request("another-key")}, {"garbage", garbage}};
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Exchange(port, c.bytes, 5s);
    EXPECT_TRUE(o.closed) << c.name;
    EXPECT_EQ(o.reply, "") << c.name;
    // Below the 5 s read limit, so the server has to close by itself well before the client would
    // give up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
  }

  // Other clients are still served.
  const std::uint16_t local = FreeLoopbackPort();
  auto client = StartLibev(ss_local_,
                           {"-s", "127.0.0.1", "-p", std::to_string(port), "-l", std::to_string(local), "-b",
                            "127.0.0.1", "-k", kPassword, "-m", "aes-128-gcm"},
                           local, "ss-local");
  ASSERT_TRUE(client);
  // Goes to the same server that has just refused the three bad connections, with a client that
  // holds the right key.
  EXPECT_EQ(CurlSha(local), body_sha_);
}

// Our server closes a client whose key is wrong, so the outbound's read
// fails at once; ss-server instead holds such a connection open without an
// answer (against active probing), so there the read gets nothing and ends
// at its deadline.
TEST_F(ShadowsocksE2E, WrongKeyAtOurOutboundFailsTheConnectionWithoutHanging) {
  struct Peer {
    const char* name;
    bool libev;
  };
  for (const Peer& peer : {Peer{"ss-server", true}, Peer{"our server", false}}) {
    const std::uint16_t port = FreeLoopbackPort();
    std::unique_ptr<Child> server;
    if (peer.libev) {
      server = SsServer(port, "chacha20-ietf-poly1305", kPassword);
      ASSERT_TRUE(server);
    } else {
      OurServer(port, "chacha20-ietf-poly1305", kPassword);
    }
    // The key differs from the server's while the method is the same, so the two ends disagree
    // only in what they can decrypt.
    auto outbound = Outbound(port, "chacha20-ietf-poly1305", "not-the-key");
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->network = constant::NetWork::kTCP;
    metadata->dst_ip = *netip::Addr::Parse("127.0.0.1");
    metadata->dst_port = http_port_;
    const auto start = std::chrono::steady_clock::now();
    // The result is the first failure among dial, write and read, or the number of bytes read;
    // success at all three steps would mean a reply came through despite the wrong key.
    auto result = testing::RunTask(
        [](std::shared_ptr<adapter::outbound::ShadowSocks> a, constant::MetadataPtr m) -> Task<Result<size_t>> {
          auto c = co_await a->DialContext(Context::Background(), m);
          if (!c.has_value()) co_return Fail(c.error());
          const std::string get = "GET /blob HTTP/1.0\r\n\r\n";
          auto w = co_await (*c)->Write(std::as_bytes(std::span(get.data(), get.size())));
          if (!w.has_value()) co_return w;
          (*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(3));
          // The 3 s deadline set above is what ends the read against ss-server, and it leaves 2 s
          // of the 5 s bound below for dialling and slow machines.
          std::vector<std::byte> buf(1024);
          auto r = co_await (*c)->Read(buf);
          (*c)->Close();
          co_return r;
        }(outbound, metadata));
    ASSERT_FALSE(result.has_value()) << peer.name;
    // A timeout is accepted from ss-server alone. From our server it would mean that the
    // connection was left open until the client's own deadline.
    if (!peer.libev) {
      EXPECT_FALSE(result.error().IsTimeout()) << peer.name << ": " << result.error().Text();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << peer.name;
  }
}

// The 2022 methods, which shadowsocks-libev lacks: our outbound against our
// server over TCP (the body's SHA-256) and UDP (dig to dnsmasq); then a
// replayed request, a wrong key and garbage are closed without an answer.
TEST_F(ShadowsocksE2E, Methods2022OurOutboundAgainstOurServer) {
  StartDnsmasq();
  const std::uint16_t acceptor_port = DnsAcceptorPort();
  auto& mixed = listeners_->Start(Kind::kMixed);
  const std::uint16_t mixed_port = PortOf(mixed.Address());
  // These methods take a base64 key of fixed length in place of a free password: 16 bytes for the
  // aes-128 ones, 32 for the others.
  constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
  constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::pair<const char*, const char*> methods[] = {
      {"2022-blake3-aes-128-gcm", kKey16},       {"2022-blake3-aes-256-gcm", kKey32},
      {"2022-blake3-chacha20-poly1305", kKey32}, {"2022-blake3-chacha8-poly1305", kKey32},
      {"2022-blake3-aes-128-ccm", kKey16},       {"2022-blake3-aes-256-ccm", kKey32}};
  // After the loop this is the port of the last method's server, which the raw requests below go
  // to. It still runs, as servers_ keeps it.
  std::uint16_t last_port = 0;
  for (const auto& [method, key] : methods) {
    const std::uint16_t port = last_port = FreeLoopbackPort();
    OurServer(port, method, key);
    tunnel::road::testing::RouteAllTo("ss", Outbound(port, method, key));
    // As with the older methods, what our server receives must leave DIRECT or it would loop
    // through ss. The rules cover both the curl connection and the UDP flow from the acceptor.
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("IN-TYPE", "SHADOWSOCKS", "DIRECT"),
                                              tunnel::road::testing::Rule("MATCH", "", "ss")},
                                             {}, {});
    EXPECT_EQ(CurlSha(mixed_port), body_sha_) << method;
    EXPECT_EQ(Dig(acceptor_port), kAnswer) << method;
  }

  const auto request = [&](const std::string& key) {
    auto rec = std::make_shared<transport::shadowsocks::testing::RecordConn>();
    // Has to name the last entry of methods, the one served at last_port. If that list is
    // reordered or extended, this name and the key passed below must follow, or even the good
    // request is refused.
    auto m = *transport::shadowsocks::method::CreateMethod("2022-blake3-aes-256-ccm", key);
    const std::vector<std::byte> dest = {std::byte{1},
                                         std::byte{127},
                                         std::byte{0},
                                         std::byte{0},
                                         std::byte{1},
                                         std::byte(http_port_ >> 8),
                                         std::byte(http_port_ & 0xff)};
    auto conn = m->DialEarlyConn(rec, dest);
    const std::string get = "GET /blob HTTP/1.0\r\n\r\n";
    testing::RunTask(conn->Write(std::as_bytes(std::span(get.data(), get.size()))));
    return rec->Written();
  };
  const std::string good = request(kKey32);
  // Served through the rules left by the loop's last round, which send it DIRECT to the HTTP
  // server. It also uses up the salt for the replay case.
  EXPECT_GT(Exchange(last_port, good, 10s).reply.size(), kBodySize);
  std::string garbage(300, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(garbage.data()), static_cast<int>(garbage.size()));
  // The wrong key must still be well formed and of the method's length, so that the refusal comes
  // from the server's check and not from building the request.
  const std::pair<const char*, std::string> cases[] = {
      {"replayed salt", good},
      {"wrong key", request("ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=")},
      {"garbage", garbage}};
  for (const auto& [name, bytes] : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Exchange(last_port, bytes, 5s);
    EXPECT_TRUE(o.closed) << name;
    EXPECT_EQ(o.reply, "") << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << name;
  }
  // Runs through our outbound, whose last route still points at last_port, so it tests the server
  // that has just turned the bad requests away.
  EXPECT_EQ(CurlSha(mixed_port), body_sha_) << "still serving";
}

// A proxy entry of type "ss" and a listeners entry of type "shadowsocks",
// as the configuration gives them, carry traffic end to end.
TEST_F(ShadowsocksE2E, ConfigurationEntriesOfBothKinds) {
  // The first half tests the proxy entry against ss-server, the second the listener entry against
  // ss-local, so each parsed entry faces a libev peer and not its own counterpart.
  const std::uint16_t port = FreeLoopbackPort();
  auto server = SsServer(port, "aes-256-gcm", kPassword);
  ASSERT_TRUE(server);
  structure::Map proxy;
  proxy.Append("name", std::string("from-config"));
  proxy.Append("type", std::string("ss"));
  proxy.Append("server", std::string("127.0.0.1"));
  proxy.Append("port", static_cast<long long>(port));
  proxy.Append("cipher", std::string("aes-256-gcm"));
  proxy.Append("password", std::string(kPassword));
  proxy.Append("udp", true);
  auto parsed = adapter::ParseProxy(proxy);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ((*parsed)->Type(), constant::AdapterType::kShadowsocks);
  // Routes by the name given in the entry, so the curl below passes through the parsed adapter.
  tunnel::road::testing::RouteAllTo("from-config", (*parsed)->Adapter());
  auto& mixed = listeners_->Start(Kind::kMixed);
  EXPECT_EQ(CurlSha(PortOf(mixed.Address())), body_sha_);

  // Must change before the listener half: with the old route, traffic from the new listener would
  // go on through the from-config outbound, and the result would depend on both entries.
  tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")}, {}, {});
  structure::Map entry;
  entry.Append("name", std::string("ss-in"));
  entry.Append("type", std::string("shadowsocks"));
  entry.Append("listen", std::string("127.0.0.1"));
  const std::uint16_t in_port = FreeLoopbackPort();
  entry.Append("port", static_cast<long long>(in_port));
  entry.Append("cipher", std::string("chacha20-ietf-poly1305"));
  entry.Append("password", std::string(kPassword));
  auto l = listener::parse::ParseListener(entry);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  // Listen returns an error value that tests true on failure, so false here means it is listening.
  ASSERT_FALSE((*l)->Listen(tunnel::road::Default()));
  const std::uint16_t local = FreeLoopbackPort();
  auto client = StartLibev(ss_local_,
                           {"-s", "127.0.0.1", "-p", std::to_string(in_port), "-l", std::to_string(local), "-b",
                            "127.0.0.1", "-k", kPassword, "-m", "chacha20-ietf-poly1305"},
                           local, "ss-local");
  ASSERT_TRUE(client);
  EXPECT_EQ(CurlSha(local), body_sha_);
  (*l)->Close();
}

}  // namespace
}  // namespace harlix::e2e
