// Test helpers of the TLS engine's tests: certificates written as PEM files,
// Debian's `openssl s_server` started on a loopback port and its
// `gnutls-serv` in a network namespace of its own.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/component/tls/hello.h"

namespace harlix::component::tls::testutil {

// The first hello shares only a P-256 key, which the engine's server does
// not take: it asks for one of its own groups by a HelloRetryRequest.
inline void ShareOnlyP256(PreparedHello& hello) {
  for (auto& e : hello.extensions) {
    if (e.type == kExtKeyShare) {
      std::erase_if(e.values, [](std::uint16_t g) { return !IsGrease(g); });
      e.values.push_back(kP256);
    }
  }
}

// A folder of PEM files: a root, leaves under it, removed on destruction.
class Pki {
 public:
  Pki() {
    char tmpl[] = "/tmp/tls-pki-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_key_ = NewKey("P-256");
    root_ = Make("Test Root", "", root_key_, nullptr, nullptr, -10, 3650, true);
    Write(dir_ + "/root.pem", root_);
  }
  ~Pki() {
    std::filesystem::remove_all(dir_);
    X509_free(root_);
    EVP_PKEY_free(root_key_);
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;
  const std::string& Dir() const { return dir_; }
  std::string RootPem() const { return dir_ + "/root.pem"; }

  // A leaf for `name` valid from `from_days` to `to_days` around now,
  // signed by the root (or self-signed), with a key of `curve` ("P-256",
  // "P-384", "RSA", "ED25519"), for a server or a `client`; answers the
  // file prefix (.pem, .key).
  std::string Leaf(const std::string& file, const std::string& name, int from_days, int to_days,
                   bool self_signed = false, const char* curve = "P-256", bool client = false) {
    EVP_PKEY* key = NewKey(curve);
    X509* cert = Make(name, name, key, self_signed ? nullptr : root_, self_signed ? nullptr : root_key_, from_days,
                      to_days, false, client);
    const std::string prefix = dir_ + "/" + file;
    Write(prefix + ".pem", cert);
    FILE* f = std::fopen((prefix + ".key").c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return prefix;
  }
  X509* Root() const { return root_; }

 private:
  static EVP_PKEY* NewKey(const char* curve) {
    if (std::string(curve) == "RSA") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    if (std::string(curve) == "ED25519") return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  }
  static X509* Make(const std::string& cn, const std::string& dns, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                    int from_days, int to_days, bool ca, bool client = false) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), long{from_days} * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), long{to_days} * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_subject_alt_name, "DNS:" + dns);
      add(NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
    }
    X509_sign(x, issuer_key ? issuer_key : key, EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
    return x;
  }
  static void Write(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }

  std::string dir_;
  EVP_PKEY* root_key_;
  X509* root_;
};

// `openssl s_server` on a loopback port; stdin stays open for its console
// commands. Killed on destruction.
// Appends what the server's output pipe `fd` holds within `ms` to `output`;
// false when nothing came (time-out or end).
inline bool AppendOutput(int fd, int ms, std::string& output) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  output.append(buf, static_cast<std::size_t>(n));
  return true;
}

class OpensslServer {
 public:
  // Null when it did not print "ACCEPT" within 10 s.
  static std::unique_ptr<OpensslServer> Start(std::vector<std::string> args) {
    // Line-buffered, so what it prints with printf (its console commands'
    // results) arrives at once.
    std::vector<std::string> argv = {"/usr/bin/stdbuf", "-oL",     "/usr/bin/openssl",
                                     "s_server",        "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      std::vector<char*> c;
      for (auto& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      ::execv(c[0], c.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    std::unique_ptr<OpensslServer> s(new OpensslServer(pid, out[0], in[1]));
    // It names the port it took: "ACCEPT 127.0.0.1:<port>".
    const std::string mark = "ACCEPT 127.0.0.1:";
    while (s->output_.find(mark) == std::string::npos ||
           s->output_.find('\n', s->output_.find(mark)) == std::string::npos) {
      if (!s->ReadSome(10000)) return nullptr;
    }
    s->port_ = std::stoi(s->output_.substr(s->output_.find(mark) + mark.size()));
    return s;
  }
  ~OpensslServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    ::close(in_);
  }
  int port() const { return port_; }
  // Types `line` on the server's console.
  void Type(const std::string& line) { (void)!::write(in_, line.data(), line.size()); }
  // Waits up to `ms` for `text` in the server's output.
  bool WaitFor(const std::string& text, int ms) {
    while (output_.find(text) == std::string::npos) {
      if (!ReadSome(ms)) return false;
    }
    return true;
  }
  const std::string& Output() const { return output_; }

 private:
  OpensslServer(pid_t pid, int out, int in) : pid_(pid), out_(out), in_(in) {}
  bool ReadSome(int ms) { return AppendOutput(out_, ms, output_); }
  pid_t pid_;
  int out_, in_;
  int port_ = 0;
  std::string output_;
};

// `gnutls-serv --echo` (Debian's gnutls-bin) with `args`. It can only
// listen on every address, so it runs in a network namespace of its own
// with just a loopback device, and Dial connects from inside it. Needs
// root; killed on destruction.
class GnutlsServer {
 public:
  static constexpr int kPort = 4433;
  // Null when it cannot run or did not say it listens within 10 s.
  static std::unique_ptr<GnutlsServer> Start(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/gnutls-serv", "--echo", "-p", std::to_string(kPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (::access(argv[0].c_str(), X_OK) != 0) return nullptr;
    int out[2];
    if (::pipe(out) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(126);
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      if (s < 0 || ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(126);
      std::vector<char*> c;
      for (auto& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      ::execv(c[0], c.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::unique_ptr<GnutlsServer> g(new GnutlsServer(pid, out[0]));
    while (g->output_.find("listening on IPv4") == std::string::npos) {
      if (!g->ReadSome(10000)) return nullptr;
    }
    // Only now surely the namespace it made.
    g->ns_ = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    return g;
  }
  ~GnutlsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    if (ns_ >= 0) ::close(ns_);
  }
  // A TCP socket connected to the server from inside its namespace (made
  // on a thread of its own, which alone enters it); -1 on failure.
  int Dial() const {
    int fd = -1;
    std::thread([&] {
      if (ns_ < 0 || ::setns(ns_, CLONE_NEWNET) != 0) return;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(kPort);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        fd = -1;
      }
    }).join();
    return fd;
  }

 private:
  GnutlsServer(pid_t pid, int out) : pid_(pid), out_(out) {}
  bool ReadSome(int ms) { return AppendOutput(out_, ms, output_); }
  pid_t pid_;
  int out_;
  int ns_ = -1;
  std::string output_;
};

}  // namespace harlix::component::tls::testutil
