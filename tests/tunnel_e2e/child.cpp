/*
 * Runs helper programs as child processes for end-to-end tests and supplies what such tests need
 * around them: scratch directories, loopback ports, polling waits, random input files and digests.
 * A started process is owned by its Child object, which tracks in reaped_ whether the exit status
 * has been collected and kills a process still unreaped at destruction. Waiting is done by polling
 * against a steady-clock deadline, so wall-clock changes do not affect the limits.
 */
#include "tests/tunnel_e2e/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harlix::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Order sets the preference: the first candidate this process may execute wins, and an empty
// string means none qualified.
std::string FindProgram(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return "";
}

// argv must not be empty, and argv[0] must be a path, because posix_spawn does not search PATH.
// The child gets a small fixed environment instead of the test's own. Returns null if the spawn
// fails.
std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv, const fs::path& home, const fs::path& out,
                                    const fs::path& err) {
  // The pointer arrays need mutable, null-terminated strings, so the arguments are copied. args
  // must not change once arg_ptrs is filled, or the pointers could dangle.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "HOME=" + home.string()};
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Only the three standard descriptors reach the child, so it never keeps
  // one of the test's sockets open.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  return std::make_unique<Child>(pid);
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool Child::Exited() {
  int status = 0;
  if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

// Returns the exit code, 128 plus the signal number for a child killed by a signal (SIGKILL, 9,
// gives 137), or -1 if the limit passed and the child was killed here.
int Child::Wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (!reaped_) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/tunnel_e2e_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

// Finds a port number free for both TCP and UDP, or returns 0 after 100 failed attempts. Both
// sockets are closed before returning, so the number is not reserved for the caller.
std::uint16_t FreeLoopbackPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A TCP bind to port 0 skips ports that any TCP socket still holds.
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Loopback(0);
    socklen_t len = sizeof sa;
    std::uint16_t port = 0;
    // getsockname writes the kernel's chosen port into sa, so the UDP bind asks for that same
    // number. If UDP already has it in use, port stays 0 and the loop tries again.
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        ::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      port = ntohs(sa.sin_port);
    }
    ::close(tcp);
    ::close(udp);
    if (port != 0) return port;
  }
  return 0;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool WaitTcpListening(std::uint16_t port, std::chrono::milliseconds limit) {
  return WaitUntil(
      [port] {
        // Each probe uses a new socket, and a successful one is a real connection that the
        // listener sees open and close.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in sa = Loopback(port);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
      },
      limit);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteRandomFile(const fs::path& p, size_t size, std::uint64_t seed) {
  // The generator's sequence is fixed by the C++ standard, so equal size and seed give equal
  // bytes. Each byte keeps the low 8 bits of one draw.
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "digest failed";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xa3 becomes "a3", and the 32-byte digest becomes 64 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace harlix::e2e
