// Programs the end-to-end tests run as real peers and clients: started from
// an argument vector with a small fixed environment, their output kept in
// files, waited for with a time limit and never outliving the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace harlix::e2e {

// The first of `candidates` that is an executable file, or "".
std::string FindProgram(std::initializer_list<const char*> candidates);

// A running child program.
class Child {
 public:
  // Starts `argv[0]` with the arguments `argv`, stdin from /dev/null, stdout
  // and stderr into the files `out` and `err`, no other descriptor of this
  // process, and an environment of only
  // PATH, LC_ALL=C and HOME=`home` (no proxy variables, no user settings).
  // Null when the program could not be started.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv, const std::filesystem::path& home,
                                      const std::filesystem::path& out, const std::filesystem::path& err);
  explicit Child(pid_t pid) : pid_(pid) {}
  // Kills and reaps the child when it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // True once the child has ended (it is then reaped).
  bool Exited();
  // The exit code; 128 + the signal for a child killed by one; -1 when it
  // still ran after `limit` (it is then killed).
  int Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// A directory under /tmp, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A port of 127.0.0.1 that was free a moment ago for TCP (no listener, no
// connection, none waiting out its close) and for UDP alike, so programs
// that bind both, or bind without address reuse, can take it.
std::uint16_t FreeLoopbackPort();
// Polls `done` every few milliseconds until it is true (true) or `limit`
// has passed (false).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
// True once 127.0.0.1:`port` accepts TCP connections, polled until `limit`.
bool WaitTcpListening(std::uint16_t port, std::chrono::milliseconds limit);

std::string ReadFile(const std::filesystem::path& p);
// `size` bytes of a fixed pseudo-random sequence, written to `p`.
void WriteRandomFile(const std::filesystem::path& p, size_t size, std::uint64_t seed);
// The lowercase hex SHA-256 of `bytes`.
std::string Sha256Hex(const std::string& bytes);

}  // namespace harlix::e2e
