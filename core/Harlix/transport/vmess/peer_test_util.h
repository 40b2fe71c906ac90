// Test helpers of the transport tests: Python peers from Debian's packages
// started on a free loopback port, and a self-signed certificate.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace harlix::transport::vmess::testutil {

inline const char* kPython = "/usr/bin/python3";

inline std::string TestData(const std::string& name) {
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  std::filesystem::path dir = root ? std::filesystem::path(root) / "core/Harlix/transport/vmess/testdata"
                                   : std::filesystem::path(__FILE__).parent_path() / "testdata";
  return (dir / name).string();
}

// True when Debian's python3 can import `module`.
inline bool HavePython(const std::string& module) {
  const std::string cmd = std::string(kPython) + " -c 'import " + module + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A child process that printed "PORT <n>" once it listened; killed on destruction.
class Peer {
 public:
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

  // Runs python3 with `args`; null when it does not report a port within 10 s.
  static std::unique_ptr<Peer> Start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kPython));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    auto peer = std::unique_ptr<Peer>(new Peer(pid, fds[0]));
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return nullptr;
      char buf[128];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return nullptr;
      line.append(buf, static_cast<size_t>(n));
    }
    if (std::sscanf(line.c_str(), "PORT %d", &peer->port_) != 1) return nullptr;
    return peer;
  }

 private:
  Peer(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

struct SelfSigned {
  std::string dir, cert, key;
  std::string pin;  // SHA-256 of the certificate, colon-separated hexadecimal
};

// A certificate for "localhost" and 127.0.0.1, made with the openssl tool;
// empty paths when that fails.
inline SelfSigned MakeSelfSigned() {
  SelfSigned s;
  char tmpl[] = "/tmp/transport-cert-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return s;
  s.dir = tmpl;
  const std::string cert = s.dir + "/cert.pem", key = s.dir + "/key.pem";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return s;
  const std::string fp = "openssl x509 -in " + cert + " -noout -fingerprint -sha256 > " + s.dir + "/fp.txt";
  if (std::system(fp.c_str()) != 0) return s;
  std::ifstream in(s.dir + "/fp.txt");
  std::string line;
  std::getline(in, line);
  if (auto eq = line.find('='); eq != std::string::npos) s.pin = line.substr(eq + 1);
  s.cert = cert;
  s.key = key;
  return s;
}

inline void RemoveSelfSigned(const SelfSigned& s) {
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir);
}

}  // namespace harlix::transport::vmess::testutil
