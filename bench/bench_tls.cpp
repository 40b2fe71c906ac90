// The engine's own TLS client (component/tls, the "chrome" hello) against
// OpenSSL's client (libssl, blocking socket) on the same server, nginx on
// loopback with TLS 1.3 and TLS_AES_128_GCM_SHA256 only, tickets off:
//
// - BM_Handshakes: full handshakes per second (X25519, ECDSA P-256 leaf,
//   the chain verified against the test root on both sides), 20 per
//   iteration, each connection closed right after its handshake;
// - BM_Bulk: bytes per second of one 64 MiB download (GET, read to the end),
//   and the client's CPU time per download (client_cpu_ms);
// - BM_Hmac: HMAC-SHA256 of a key-schedule step (32-byte key, 40 bytes),
//   the engine's (two digest passes on the thread's digest context, as
//   every HKDF step of the handshake runs) against libcrypto's MAC on one
//   context per thread (digest set once, each call only sets the key).
//
// Argument 0 is OpenSSL's client, 1 the engine's with the chrome hello
// (Chrome 133: it also sends an X25519MLKEM768 share, whose ML-KEM key the
// engine makes and the server ignores), 2 the engine's with Chrome 106's
// hello (one X25519 share, as OpenSSL's client sends). Both clients verify
// the whole chain and the server's signature on every handshake; the
// engine parses this server's certificates once per process and keeps
// them, OpenSSL's client parses them on each connection. The program prints
// the ratios engine/OpenSSL. Run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true on a busy machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/ca/cert_pool.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/crypto.h"
#include "Harlix/component/tls/peer_test_util.h"
#include "Harlix/testing/testing.h"
#include "ratio_reporter.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix {
namespace {

constexpr const char* kName = "bench.test";
constexpr int kHandshakesPerIteration = 20;
constexpr std::size_t kBulkBytes = 64u << 20;
constexpr int kOpenSSL = 0, kEngine = 1, kEngineX25519 = 2;

struct Setup {
  std::unique_ptr<component::tls::testutil::Pki> pki;
  std::unique_ptr<e2e::Child> nginx;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;            // OpenSSL's client
  component::tls::ConfigPtr config;  // the engine's client
  component::tls::HelloIdentity hello, hello_x25519;
};
Setup* g = nullptr;

const std::string& BulkRequest() {
  static const std::string r = std::string("GET /big HTTP/1.1\r\nHost: ") + kName + "\r\nConnection: close\r\n\r\n";
  return r;
}

// OpenSSL's client: a blocking socket, one SSL per connection.
int Connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(g->port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SSL* OpenSSLHandshake(int fd) {
  SSL* ssl = SSL_new(g->ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, kName);
  SSL_set1_host(ssl, kName);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

// Our client over an engine socket; the handshake done.
Task<Result<std::shared_ptr<component::tls::UConn>>> EngineHandshake(component::tls::HelloIdentity hello) {
  auto raw = co_await common::socket::DialTcp(Context::Background(),
                                              *netip::AddrPort::Parse("127.0.0.1:" + std::to_string(g->port)));
  if (!raw) co_return Fail(raw.error());
  // Without delay, as OpenSSL's client here and the engine's VMess, VLESS
  // and Trojan nodes send: otherwise the request waits behind the client's
  // Finished until the server acknowledges it.
  const int one = 1;
  ::setsockopt((*raw)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = component::tls::UConn::New(*raw, g->config, hello);
  if (!conn) {
    (*raw)->Close();
    co_return Fail(conn.error());
  }
  if (Error e = co_await (*conn)->Handshake()) {
    (*raw)->Close();
    co_return Fail(e);
  }
  co_return *conn;
}

Task<Error> EngineHandshakes(int n, component::tls::HelloIdentity hello) {
  for (int i = 0; i < n; ++i) {
    auto c = co_await EngineHandshake(hello);
    if (!c) co_return c.error();
    (*c)->Close();
  }
  co_return Error();
}

Task<Result<std::size_t>> EngineDownload(component::tls::HelloIdentity hello) {
  auto c = co_await EngineHandshake(hello);
  if (!c) co_return Fail(c.error());
  std::size_t got = 0;
  if (Error e = co_await net::WriteAll(**c, std::as_bytes(std::span(BulkRequest())))) co_return Fail(e);
  std::vector<std::byte> buf(64 << 10);
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    got += *n;
  }
  (*c)->Close();
  co_return got;
}

const component::tls::HelloIdentity& Hello(const benchmark::State& state) {
  return state.range(0) == kEngineX25519 ? g->hello_x25519 : g->hello;
}

void BM_Handshakes(benchmark::State& state) {
  if (g->port == 0) return state.SkipWithError("nginx did not start");
  for (auto _ : state) {
    if (state.range(0) == kOpenSSL) {
      for (int i = 0; i < kHandshakesPerIteration; ++i) {
        const int fd = Connect();
        SSL* ssl = fd < 0 ? nullptr : OpenSSLHandshake(fd);
        if (!ssl) {
          if (fd >= 0) ::close(fd);
          return state.SkipWithError("OpenSSL's handshake failed");
        }
        SSL_free(ssl);
        ::close(fd);
      }
    } else if (Error e = testing::RunTask(EngineHandshakes(kHandshakesPerIteration, Hello(state)))) {
      return state.SkipWithError(("the engine's handshake failed: " + e.Text()).c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kHandshakesPerIteration);
}
BENCHMARK(BM_Handshakes)->Arg(kOpenSSL)->Arg(kEngine)->Arg(kEngineX25519)->UseRealTime()->MinTime(2);

// CPU time of this process, all its threads (not nginx's), in seconds.
double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Bulk(benchmark::State& state) {
  if (g->port == 0) return state.SkipWithError("nginx did not start");
  std::size_t total = 0;
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    std::size_t got = 0;
    if (state.range(0) == kOpenSSL) {
      const int fd = Connect();
      SSL* ssl = fd < 0 ? nullptr : OpenSSLHandshake(fd);
      if (ssl && SSL_write(ssl, BulkRequest().data(), static_cast<int>(BulkRequest().size())) > 0) {
        std::vector<char> buf(64 << 10);
        for (int n; (n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0;)
          got += static_cast<std::size_t>(n);
      }
      if (ssl) SSL_free(ssl);
      if (fd >= 0) ::close(fd);
    } else {
      auto n = testing::RunTask(EngineDownload(Hello(state)));
      got = n ? *n : 0;
    }
    if (got < kBulkBytes) return state.SkipWithError("the download came short");
    total += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  // The client's CPU time per download (both clients run in this process):
  // well under the download's time means the client waits for the server.
  state.counters["client_cpu_ms"] =
      benchmark::Counter((ProcessCpuSeconds() - cpu_before) * 1e3 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Bulk)->Arg(kOpenSSL)->Arg(kEngine)->Arg(kEngineX25519)->UseRealTime()->MinTime(2);

void BM_Hmac(benchmark::State& state) {
  constexpr int kPerIteration = 1000;
  const std::vector<std::uint8_t> key(32, 0x42), data(40, 0x17);
  std::uint8_t out[EVP_MAX_MD_SIZE];
  if (state.range(0) == kOpenSSL) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    for (auto _ : state) {
      for (int i = 0; i < kPerIteration; ++i) {
        std::size_t len = 0;
        EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
        EVP_MAC_update(ctx, data.data(), data.size());
        EVP_MAC_final(ctx, out, &len, sizeof out);
      }
      benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  } else {
    const component::tls::Hash hash(EVP_sha256());
    for (auto _ : state) {
      for (int i = 0; i < kPerIteration; ++i) hash.HmacInto(key, {data}, out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(BM_Hmac)->Arg(kOpenSSL)->Arg(kEngine);

// nginx with `workers` worker processes serving `dir` over TLS 1.3.
std::unique_ptr<e2e::Child> StartNginx(const std::string& dir, const std::string& leaf, std::uint16_t port) {
  const std::string program = e2e::FindProgram({"/usr/sbin/nginx"});
  if (program.empty()) return nullptr;
  const std::string cfg = dir + "/nginx.conf";
  std::ofstream(cfg) << (::geteuid() == 0 ? "user root root;\n" : "") << "daemon off;\nworker_processes 2;\n"
                     << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log error;\n"
                     << "events { worker_connections 1024; }\n"
                     << "http { access_log off; server { listen 127.0.0.1:" << port << " ssl reuseport;\n"
                     << "ssl_certificate " << leaf << ".pem; ssl_certificate_key " << leaf << ".key;\n"
                     << "ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;\n"
                     << "ssl_session_tickets off; ssl_session_cache off; keepalive_timeout 0;\n"
                     << "root " << dir << "; location / { } } }\n";
  auto child =
      e2e::Child::Start({program, "-e", dir + "/error.log", "-p", dir, "-c", cfg}, dir, dir + "/out", dir + "/err");
  if (!child || !e2e::WaitTcpListening(port, std::chrono::seconds(5))) {
    std::fprintf(stderr, "nginx did not start: %s\n", e2e::ReadFile(dir + "/error.log").c_str());
    return nullptr;
  }
  return child;
}

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  using namespace harlix;
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g = &setup;
  setup.pki = std::make_unique<component::tls::testutil::Pki>();
  const std::string dir = setup.pki->Dir();
  const std::string leaf = setup.pki->Leaf("leaf", kName, -1, 30);
  {
    std::vector<char> big(kBulkBytes);
    std::mt19937_64 rng(1);
    for (auto& b : big) b = static_cast<char>(rng());
    std::ofstream(dir + "/big", std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
  }
  const std::uint16_t port = e2e::FreeLoopbackPort();
  setup.nginx = StartNginx(dir, leaf, port);
  if (setup.nginx) setup.port = port;

  setup.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(setup.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(setup.ctx, setup.pki->RootPem().c_str(), nullptr);
  SSL_CTX_set_session_cache_mode(setup.ctx, SSL_SESS_CACHE_OFF);
  auto config = std::make_shared<component::tls::Config>();
  config->server_name = kName;
  auto roots = component::ca::CertPool::New();
  roots->AppendCertsFromPEM(e2e::ReadFile(setup.pki->RootPem()));
  config->root_cas = roots;
  setup.config = config;
  setup.hello = component::tls::GetFingerprint("chrome", "").first;
  setup.hello_x25519 = component::tls::GetFingerprint("chrome_psk_shuffle", "").first;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const char* name, int engine) {
    const double base = reporter.Rate(name, std::to_string(kOpenSSL), 1);
    return base > 0 ? reporter.Rate(name, std::to_string(engine), 1) / base : 0.0;
  };
  for (auto [engine, what] : {std::pair{kEngine, "chrome"}, std::pair{kEngineX25519, "Chrome 106, X25519 only"}}) {
    std::printf("engine (%s)/OpenSSL client: handshakes %.2f (aim 0.90)  bulk %.2f (aim 0.95)\n", what,
                ratio("BM_Handshakes", engine), ratio("BM_Bulk", engine));
  }
  std::printf("engine HMAC/libcrypto's MAC on a per-thread context: %.2f\n", ratio("BM_Hmac", kEngine));
  SSL_CTX_free(setup.ctx);
  setup.nginx.reset();
  benchmark::Shutdown();
  Runtime::Shutdown();
  return 0;
}
