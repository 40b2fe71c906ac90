/*
 * Runs the wrapper that NewProxy puts around an adapter against loopback sockets, and checks what
 * a delay test leaves behind: the returned figure, the observer call, the overall history, the
 * state per URL and the JSON. LoopAdapter sets how long a dial takes or how it fails, while a
 * plain HTTP server and a TLS server supply the answers. The unified-delay flag, the trusted
 * certificates and TZ belong to the whole process, so the tests that change them reset them
 * afterwards. Server counters run across cases and are compared as differences.
 */
#include "Harlix/adapter/adapter/adapter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/buffer_io.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/ca/trust.h"
#include "Harlix/component/http/httptest/server.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/log/log.h"
#include "Harlix/log/printer.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::adapter {
namespace {

using namespace std::chrono_literals;
using component::http::httptest::Reply;
using component::http::httptest::Server;
namespace httptest = component::http::httptest;

// An outbound connection straight to the dialled socket.
class LoopConn final : public net::BasicPassThroughConn<constant::Conn, net::NetConn> {
 public:
  using BasicPassThroughConn::BasicPassThroughConn;
  const constant::Chain& Chains() const override { return chain_; }
  // Keeps the adapter's name rather than a reference to it, so the chain does not depend on how
  // long the adapter lives.
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  std::string RemoteDestination() const override { return "127.0.0.1"; }
  Task<Error> ReadBuffer(common::pool::Buffer& buf) override { return net::ReadBuffer(*inner_, buf); }
  // `buf` is this function's own parameter, so awaiting here keeps it in the coroutine frame until
  // the write ends. Returning the inner task directly, as ReadBuffer does with its caller's
  // buffer, could end its life too early.
  Task<Error> WriteBuffer(common::pool::Buffer buf) override { co_return co_await net::WriteBuffer(*inner_, buf); }

 private:
  constant::Chain chain_;
};

// An outbound that dials the destination IP directly on loopback, after an
// optional pause, or fails every dial with a set error.
class LoopAdapter final : public constant::ProxyAdapter {
 public:
  // Zero means no pause. Tests set 150 ms, far above the HTTP server's 30 ms, so a figure shows
  // whether the dial was counted.
  Duration dial_delay{};
  // An empty error lets the dial go ahead. A set one is returned before the pause and before any
  // socket is opened.
  Error dial_error;
  std::atomic<int> dials{0};
  // The name in here differs from `name_`, so the merged JSON shows which of the two was taken.
  std::string json = R"({"type":"Direct","id":"loop-1","name":"overridden"})";
  Error json_error;

  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& m) override {
    dials.fetch_add(1);
    // The error is passed on without the "loop connect error" prefix that a real dial failure gets
    // below, so a test that wants the prefix must put it in the error itself.
    if (dial_error) co_return Fail(dial_error);
    // Fixed wait: the dial's own latency, which the measured delay must hold.
    if (dial_delay > Duration::zero()) co_await Sleep(dial_delay);
    auto c = co_await common::socket::DialTcp(ctx, m->AddrPort());
    if (!c) co_return Fail(Errorf("%s connect error: %w", name_, c.error()));
    auto conn = std::make_shared<LoopConn>(*c);
    conn->AppendToChains(*this);
    co_return conn;
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr, constant::Dialer&,
                                                        const constant::MetadataPtr&) override {
    co_return Fail(errors::Unsupported());
  }
  bool IsL3Protocol(const constant::MetadataPtr&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, const constant::MetadataPtr&) override {
    co_return Fail(errors::Unsupported());
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr, constant::Dialer&,
                                                               const constant::MetadataPtr&) override {
    co_return Fail(errors::Unsupported());
  }
  Result<std::string> MarshalJSON() const override {
    if (json_error) return Fail(json_error);
    return json;
  }
  const std::string& Name() const override { return name_; }
  // Mixes true and false flags with distinct texts and a number, so that a value landing under the
  // wrong JSON key is likely to show.
  constant::ProxyInfo ProxyInfo() const override {
    return {.xudp = true,
            .tfo = false,
            .mptcp = true,
            .smux = false,
            .interface_name = "lo",
            .routing_mark = 7,
            .dialer_proxy = "up"};
  }
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr, net::NetConnPtr, const constant::MetadataPtr&) override {
    co_return Fail(errors::Unsupported());
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kInvalid; }
  constant::AdapterType Type() const override { return constant::AdapterType::kDirect; }
  constant::ProxyPtr Unwrap(const constant::MetadataPtr&, bool) override { return nullptr; }

 private:
  std::string name_ = "loop";
};

// Every delay test the engine's observer hears while alive.
struct HookCalls {
  struct Call {
    std::string url, name;
    std::uint16_t delay;
  };
  // Guards `calls` while tests run on several threads. The tests read `calls` without it, which is
  // valid only once the tasks have finished and their threads are joined.
  std::mutex mu;
  std::vector<Call> calls;
  // Declared last so that it is built after `mu` and `calls` and destroyed before them, because
  // the callback it installs captures `this` and uses both.
  const constant::ServicesOverride observed{[this](constant::EngineServices& s) {
    s.url_tested = [this](const std::string& url, const std::string& name, std::uint16_t delay) {
      std::lock_guard lk(mu);
      calls.push_back({url, name, delay});
    };
  }};
};

// Answers by path, each after 30 ms so a measured delay is never 0.
std::unique_ptr<Server> StartServer() {
  auto server = Server::Start([](const std::string& line, const std::string&) -> Reply {
    // Cuts the path out of the request line: "HEAD /204 HTTP/1.1" becomes "/204 HTTP/1.1" after
    // the first space, then "/204" at the next one.
    auto path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (path == "/204") return {"HTTP/1.1 204 No Content\r\n\r\n", false, 30ms};
    // The true flag closes the connection after this one answer, so a second request on the same
    // connection gets no response.
    if (path == "/204-once") return {"HTTP/1.1 204 No Content\r\n\r\n", true, 30ms};
    // The target would answer 204, so a client that followed the redirect would show both a
    // different status and a second request.
    if (path == "/302") return {httptest::Response(302, "Found", "", "Location: /204\r\n"), false, 30ms};
    if (path == "/500") return {httptest::Response(500, "Internal Server Error"), false, 30ms};
    if (path == "/slow") return {"HTTP/1.1 204 No Content\r\n\r\n", false, 2s};
    return {"", false, 30ms};  // closes without answering
  });
  EXPECT_TRUE(server);
  return std::move(*server);
}

// The text must be a valid range list such as "200-299", because the result is dereferenced
// without a check. Empty text is valid too and accepts every status the table below tries it with,
// 500 included.
constant::StatusRanges Ranges(std::string_view text) { return *common::utils::NewUnsignedRanges<std::uint16_t>(text); }

// Before the first test a proxy counts as alive but has no usable delay. The JSON must hold an
// empty array and an empty object, not null, for the two histories.
TEST(Proxy, NewProxyState) {
  auto p = NewProxy(std::make_shared<LoopAdapter>());
  EXPECT_TRUE(p->AliveForTestUrl("http://127.0.0.1/"));
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->ExtraDelayHistories().empty());
  EXPECT_EQ(p->LastDelayForTestUrl("http://127.0.0.1/"), kNoUsableDelay);
  auto j = nlohmann::json::parse(*p->MarshalJSON());
  EXPECT_EQ(j["history"], nlohmann::json::array());
  EXPECT_EQ(j["extra"], nlohmann::json::object());
}

// Each row runs one URLTest on a fresh proxy, so its histories hold exactly one entry, and then
// compares every place where the result is recorded.
TEST(Proxy, URLTestPaths) {
  auto server = StartServer();
  const std::string base = "http://" + server->HostPort();
  struct Case {
    std::string name;
    std::string url;
    std::string expected;  // status ranges
    bool unified = false;
    bool dial_fails = false;
    std::string error;  // empty: the test returns a delay
    // Separate from `error` because a wrong status is not an error. A 204 tested against "200"
    // still returns a delay and keeps the proxy alive overall, but marks this URL as not alive.
    bool url_alive = false;
    int requests = 0;  // requests the server reads
    // Expected beginnings of the log lines, in order. Only the beginning is compared because the
    // cause at the end of the first line varies.
    std::vector<std::string> logs;
  };
  // The second request meets a closed connection: EOF or a reset.
  const std::string second_failed =
      "loop failed to get the second response from " + base + "/204-once: Head \"" + base + "/204-once\": ";
  const std::string https_hint = "It is recommended to use HTTPS for provider.health-check.url";
  // In the last row the unified test loses its second answer. It then logs two lines and falls
  // back to the full figure of the first request, so it still succeeds and the server reads only
  // one request.
  const Case cases[] = {
      {"status outside ranges", base + "/204", "200", false, false, "", false, 1, {}},
      {"status inside ranges", base + "/204", "200-299", false, false, "", true, 1, {}},
      {"empty ranges take 500", base + "/500", "", false, false, "", true, 1, {}},
      {"500 outside ranges", base + "/500", "200-299", false, false, "", false, 1, {}},
      {"redirect is the response", base + "/302", "302", false, false, "", true, 1, {}},
      {"server closes", base + "/close", "", false, false, "Head \"" + base + "/close\": EOF", false, 1, {}},
      {"unknown scheme", "ftp://127.0.0.1/x", "", false, false, "ftp://127.0.0.1/x scheme not Support", false, 0, {}},
      {"bad url",
       "http://h:x/",
       "",
       false,
       false,
       R"(parse "http://h:x/": invalid port ":x" after host)",
       false,
       0,
       {}},
      {"dial fails", base + "/204", "", false, true, "loop connect error: connection refused", false, 0, {}},
      {"unified", base + "/204", "204", true, false, "", true, 2, {}},
      {"unified, second answer missing",
       base + "/204-once",
       "204",
       true,
       false,
       "",
       true,
       1,
       {second_failed, https_hint}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = std::make_shared<LoopAdapter>();
    if (c.dial_fails) adapter->dial_error = Error::New("loop connect error: connection refused");
    adapter->dial_delay = 150ms;
    auto p = NewProxy(adapter);
    HookCalls hook;
    // Subscribed before the test starts so that none of its lines is missed. A new subscription
    // for each row keeps the rows' lines apart.
    auto sub = *log::Subscribe();
    component::settings::Engine().SetUnifiedDelay(c.unified);
    // The server is shared by all rows, so its request count only means something as a difference.
    int requests_before = server->Requests();

    auto r = testing::RunTask(p->URLTest(Context::Background(), c.url, Ranges(c.expected)));
    // Reset before the first ASSERT, which returns from the test on failure and would otherwise
    // leave the flag set for the tests that follow.
    component::settings::Engine().SetUnifiedDelay(false);
    std::vector<std::string> logs;
    while (auto e = sub->TryRecv()) logs.push_back(e->payload);
    log::UnSubscribe(sub);

    // A failed test is expected in the observer call and in the overall history as delay 0.
    std::uint16_t delay = r ? *r : 0;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_GE(delay, 30);
      // Without unified delay the figure holds the dial; with it, not.
      if (c.unified && c.logs.empty()) {
        // The second request alone costs about 30 ms, while a figure that included the dial would
        // be at least 180.
        EXPECT_LT(delay, 150);
      } else {
        // 150 ms of dial plus 30 ms of server wait. The row that lost its second answer is checked
        // here too.
        EXPECT_GE(delay, 180);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
    EXPECT_EQ(server->Requests() - requests_before, c.requests);
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // `i`.
    ASSERT_EQ(logs.size(), c.logs.size());
    for (size_t i = 0; i < logs.size(); ++i) EXPECT_TRUE(logs[i].starts_with(c.logs[i])) << logs[i];
    // One call for each test, even when the URL cannot be parsed or its scheme is refused and
    // nothing is dialled.
    ASSERT_EQ(hook.calls.size(), 1u);
    EXPECT_EQ(hook.calls[0].url, c.url);
    EXPECT_EQ(hook.calls[0].name, "loop");
    EXPECT_EQ(hook.calls[0].delay, delay);

    // Overall: alive when there was no error, the delay recorded as is.
    EXPECT_EQ(p->AliveForTestUrl("http://untested/"), c.error.empty());
    auto history = p->DelayHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].delay, delay);
    // Per URL: alive only when satisfied, delay 0 otherwise.
    EXPECT_EQ(p->AliveForTestUrl(c.url), c.url_alive);
    // A URL that is not alive reads as kNoUsableDelay here, although its history entry below
    // stores 0.
    EXPECT_EQ(p->LastDelayForTestUrl(c.url), c.url_alive ? delay : kNoUsableDelay);
    auto extra = p->ExtraDelayHistories();
    // Checked before indexing, since `extra[c.url]` would create an empty entry if the URL were
    // absent.
    ASSERT_EQ(extra.count(c.url), 1u);
    EXPECT_EQ(extra[c.url].alive, c.url_alive);
    ASSERT_EQ(extra[c.url].history.size(), 1u);
    EXPECT_EQ(extra[c.url].history[0].delay, c.url_alive ? delay : 0);
  }
}

// Twelve results go through a history of ten. The overall list drops the failure and the oldest
// success, A's list drops its oldest success, and B's list keeps its single failure because each
// URL is bounded separately.
TEST(Proxy, HistoriesBoundedAndPerURL) {
  auto server = StartServer();
  const std::string a = "http://" + server->HostPort() + "/204";
  const std::string b = "http://" + server->HostPort() + "/close";
  auto p = NewProxy(std::make_shared<LoopAdapter>());
  // One failure first, then eleven successes: the failure is dropped from
  // the overall history, A keeps its own last ten.
  ASSERT_FALSE(testing::RunTask(p->URLTest(Context::Background(), b, {})));
  // A has no results of its own yet, so it follows the overall state, which the failed test of B
  // has just set to not alive.
  EXPECT_FALSE(p->AliveForTestUrl(a));
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(testing::RunTask(p->URLTest(Context::Background(), a, {})));
  auto history = p->DelayHistory();
  ASSERT_EQ(history.size(), kMaxHistory);
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_NE(history[i].delay, 0);
    if (i > 0) {
      // Entries run from oldest to newest, so the drop happens at the front and back() is the
      // latest.
      EXPECT_LE(history[i - 1].time, history[i].time);
    }
  }
  auto extra = p->ExtraDelayHistories();
  EXPECT_EQ(extra[a].history.size(), kMaxHistory);
  EXPECT_EQ(extra[b].history.size(), 1u);
  EXPECT_TRUE(p->AliveForTestUrl(a));
  EXPECT_FALSE(p->AliveForTestUrl(b));
  // An untested URL follows the latest overall result, now a success, even though B is still
  // marked as failed.
  EXPECT_TRUE(p->AliveForTestUrl("http://untested/"));
  EXPECT_EQ(p->LastDelayForTestUrl(a), extra[a].history.back().delay);
  EXPECT_EQ(p->LastDelayForTestUrl(b), kNoUsableDelay);

  auto j = nlohmann::json::parse(*p->MarshalJSON());
  for (const char* key : {"type", "id", "history", "extra", "alive", "name", "udp", "uot", "xudp", "tfo", "mptcp",
                          "smux", "interface", "dialer-proxy", "routing-mark"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["type"], "Direct");
  EXPECT_EQ(j["id"], "loop-1");
  EXPECT_EQ(j["name"], "loop");  // the adapter's Name wins over its JSON
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(j["udp"], true);
  EXPECT_EQ(j["uot"], false);
  EXPECT_EQ(j["xudp"], true);
  EXPECT_EQ(j["mptcp"], true);
  EXPECT_EQ(j["interface"], "lo");
  EXPECT_EQ(j["dialer-proxy"], "up");
  EXPECT_EQ(j["routing-mark"], 7);
  ASSERT_EQ(j["history"].size(), kMaxHistory);
  EXPECT_EQ(j["extra"][b]["alive"], false);
  // The JSON shows the stored 0 for a failure, not the kNoUsableDelay that LastDelayForTestUrl
  // gives.
  EXPECT_EQ(j["extra"][b]["history"][0]["delay"], 0);
  EXPECT_EQ(j["history"][0]["time"], FormatTime(p->DelayHistory()[0].time));
}

// An HTTPS server on 127.0.0.1 in a thread of its own, with a fresh P-256
// certificate for IP 127.0.0.1: it answers every request head with 204 and
// keeps the connection open, one client at a time.
class TLSServer {
 public:
  // Builds a self-signed certificate, then listens, and only then starts the thread. The order
  // matters because Run uses `ctx_` and `listen_fd_` from its first pass.
  TLSServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Seconds relative to now: valid from an hour ago until an hour ahead, so small clock steps do
    // not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("delay test"), -1, -1,
                               0);
    // Issuer and subject are the same name, so trusting this one certificate is enough for a
    // client to verify it.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    // The client connects to an IP address, so the certificate has to list that IP as an
    // alternative name; the common name "delay test" would not match it.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert_, san, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // Signed last, because the signature covers the names, dates, key and extension set above.
    X509_sign(cert_, key_, EVP_sha256());

    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and the key, so the destructor frees
    // all three separately.
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose a free one. getsockname reads it back below
    // so that tests can build their URL.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&at), len);
    ::listen(listen_fd_, 4);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TLSServer() {
    // The thread has to end before anything it uses is released. An idle Run sees the flag within
    // about 20 ms; one that is serving a client first waits for it to close or for the receive
    // limit.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string CertPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    std::string pem(data, n);
    BIO_free(bio);
    return pem;
  }
  std::uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_; }
  int requests() const { return requests_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Wakes every 20 ms to look at `stop_`, since a blocking accept would keep the destructor
      // waiting for a client that may not come.
      if (::poll(&p, 1, 20) != 1) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // A client that stays silent for 3 s makes SSL_read fail, which frees the only serving
      // thread for the next client or for shutdown.
      timeval limit{3, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string head;
        char buf[1024];
        int n;
        // Zero or less covers a close, an error and the receive limit alike; each ends this
        // client.
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          head.append(buf, n);
          // One read may bring part of a head or several at once, so the text is kept across reads
          // and cut after each blank line. Bodies are not handled, which suits the HEAD requests
          // of the tests.
          for (size_t end; (end = head.find("\r\n\r\n")) != std::string::npos;) {
            head.erase(0, end + 4);
            // Counted before the answer is written, so a client that has its response already
            // finds the request in the count.
            ++requests_;
            static const char kAnswer[] = "HTTP/1.1 204 No Content\r\n\r\n";
            // The size less one leaves out the literal's terminating zero.
            SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
          }
        }
      }
      // SSL_set_fd does not hand over the descriptor, so it has to be closed separately.
      SSL_free(ssl);
      ::close(fd);
    }
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(Proxy, URLTestOverHTTPS) {
  TLSServer server;
  const std::string url = Sprintf("https://127.0.0.1:%d/generate_204", server.port());
  auto adapter = std::make_shared<LoopAdapter>();
  adapter->dial_delay = 150ms;
  auto p = NewProxy(adapter);

  // Not trusted yet: the handshake fails and the test records a failure.
  auto untrusted = testing::RunTask(p->URLTest(Context::Background(), url, Ranges("204")));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("tls: failed to verify certificate"), std::string::npos)
      << untrusted.error().Text();
  EXPECT_FALSE(p->AliveForTestUrl(url));

  // AddCertificate returns an error, so false means success here.
  ASSERT_FALSE(component::ca::AddCertificate(server.CertPEM()));
  struct Case {
    bool unified;
    int requests;
  };
  for (const Case c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.unified);
    component::settings::Engine().SetUnifiedDelay(c.unified);
    // Taken after the untrusted attempt, so whatever that one added to the counters does not
    // matter.
    int handshakes = server.handshakes(), requests = server.requests();
    auto r = testing::RunTask(p->URLTest(Context::Background(), url, Ranges("204")));
    component::settings::Engine().SetUnifiedDelay(false);
    ASSERT_TRUE(r) << r.error().Text();
    // One handshake even with two requests: the unified test sends both over the same connection.
    EXPECT_EQ(server.handshakes() - handshakes, 1);
    EXPECT_EQ(server.requests() - requests, c.requests);
    // The unified figure leaves out the dial and the handshake.
    if (c.unified) {
      EXPECT_LT(*r, 150);
    } else {
      EXPECT_GE(*r, 150);
    }
    EXPECT_TRUE(p->AliveForTestUrl(url));
    // A figure under 1 ms is recorded as 0, which reads as no usable delay.
    EXPECT_EQ(p->LastDelayForTestUrl(url), *r != 0 ? *r : kNoUsableDelay);
  }
  // The trusted certificates are shared by the process, so this server's must not remain for later
  // tests.
  component::ca::ResetCertificate();
}

TEST(Proxy, CallerContextEnds) {
  auto server = StartServer();
  const std::string url = "http://" + server->HostPort() + "/slow";
  auto p = NewProxy(std::make_shared<LoopAdapter>());
  HookCalls hook;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  // The answer comes after 2 s and would be a success: only the context's
  // deadline gives this error, however slow the machine.
  auto r = testing::RunTask(p->URLTest(ctx, url, {}));
  // Called once the task has ended, so it releases the context without being what ended the test.
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Head \"" + url + "\": context deadline exceeded");
  ASSERT_EQ(hook.calls.size(), 1u);
  EXPECT_EQ(hook.calls[0].delay, 0);
  EXPECT_FALSE(p->AliveForTestUrl(url));
  // The expired test also counts as a failure overall, so a URL that was never tested reads as not
  // alive.
  EXPECT_FALSE(p->AliveForTestUrl("http://untested/"));
  EXPECT_EQ(p->DelayHistory().at(0).delay, 0);
}

// Tests of one proxy from several threads while others read its state.
TEST(Proxy, ConcurrentTestsAndReaders) {
  auto server = StartServer();
  const std::string good = "http://" + server->HostPort() + "/204";
  // A 500 tested against "204" still returns a delay, so each run succeeds while this URL ends up
  // not alive.
  const std::string bad = "http://" + server->HostPort() + "/500";
  auto p = NewProxy(std::make_shared<LoopAdapter>());
  HookCalls hook;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      EXPECT_TRUE(p->MarshalJSON());
      EXPECT_LE(p->DelayHistory().size(), kMaxHistory);
      for (const auto& [url, state] : p->ExtraDelayHistories()) EXPECT_LE(state.history.size(), kMaxHistory);
      // The value depends on how far the testers are, so the call is only there to read while they
      // write.
      p->LastDelayForTestUrl(good);
    }
  });
  std::vector<std::thread> testers;
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are still
    // running.
    testers.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        auto r = testing::RunTask(p->URLTest(Context::Background(), t % 2 ? bad : good, Ranges("204")));
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& t : testers) t.join();
  // Set only after the testers are joined, so the reader can overlap their whole run.
  done = true;
  reader.join();
  // Six threads with four tests each make 24. Three threads serve each URL, giving 12 results per
  // URL, enough to fill each history to its limit.
  EXPECT_EQ(hook.calls.size(), 24u);
  EXPECT_EQ(p->DelayHistory().size(), kMaxHistory);
  auto extra = p->ExtraDelayHistories();
  EXPECT_EQ(extra[good].history.size(), kMaxHistory);
  EXPECT_EQ(extra[bad].history.size(), kMaxHistory);
  // Independent of how the threads interleave, since every test of one URL has the same outcome.
  EXPECT_TRUE(extra[good].alive);
  EXPECT_FALSE(extra[bad].alive);
}

TEST(Proxy, JSONOfAdapter) {
  struct Case {
    std::string adapter_json;
    bool fails;
    std::string type;
  };
  // The first row gives "alive" as a text, which the proxy's own boolean must replace. The last
  // row's error must come through unchanged.
  const Case cases[] = {
      {R"({"type":"Reject","alive":"x"})", false, "Reject"},
      {R"([1,2])", false, ""},  // not an object: contributes nothing
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter_json);
    auto adapter = std::make_shared<LoopAdapter>();
    adapter->json = c.adapter_json;
    if (c.fails) adapter->json_error = Error::New("json: unsupported value");
    auto p = NewProxy(adapter);
    auto text = p->MarshalJSON();
    if (c.fails) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Text(), "json: unsupported value");
      continue;
    }
    auto j = nlohmann::json::parse(*text);
    // The default is needed for the array row, where the merged object has no "type" at all.
    EXPECT_EQ(j.value("type", ""), c.type);
    EXPECT_EQ(j["alive"], true);
    EXPECT_EQ(j["name"], "loop");
  }
}

TEST(FormatTime, RFC3339) {
  // The zone is the process's own: the log's writer thread reads it for the
  // lines earlier tests queued, so those are written before it changes.
  log::FlushOutput();
  setenv("TZ", "UTC", 1);
  // Makes the new TZ take effect, because the thread-safe local time functions need not read it
  // again by themselves.
  tzset();
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 4h + 5min + 6s;
  EXPECT_EQ(FormatTime(t), "2026-12-16T04:05:06Z");
  // Trailing zeros of the fraction are dropped, so 120 ms prints as ".12"; a whole second above
  // prints no fraction.
  EXPECT_EQ(FormatTime(t + 120ms), "2026-12-16T04:05:06.12Z");
  // A POSIX TZ offset has the opposite sign to the printed one: "-05:30" lies east of UTC, so
  // 04:05 becomes 09:35 with "+05:30".
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  EXPECT_EQ(FormatTime(t + 1ns), "2026-12-16T09:35:06.000000001+05:30");
  // The other direction: "+03" lies west of UTC, so 04:05 becomes 01:05 with "-03:00".
  setenv("TZ", "XYZ+03", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2026-12-16T01:05:06-03:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace harlix::adapter::adapter
