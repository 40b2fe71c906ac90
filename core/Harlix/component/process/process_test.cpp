/*
 * Tests the mode texts, the macOS socket-list walk and the real lookup of the running system. The
 * walk runs on hand-built lists served by a fake kernel, so it needs no macOS. The real lookup is
 * checked against child programs that connect or send to a loopback socket of the test: the peer
 * address seen there is the source address to look up, and the child's process id is the expected
 * answer. The last test passes its own lookup function to record which thread does the reading.
 */
#include "Harlix/component/process/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/process/find_process_mode.h"
#include "Harlix/component/process/process_darwin.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::process {
namespace {

using harlix::testing::RunTask;

// For literals known to be valid: the parse result is dereferenced without a check.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

TEST(FindProcessMode, Text) {
  struct Case {
    std::string_view text;
    bool ok;
    FindProcessMode::Value want;
  };
  for (const Case& c : std::initializer_list<Case>{{"strict", true, FindProcessMode::kStrict},
                                                   {"ALWAYS", true, FindProcessMode::kAlways},
                                                   {"Off", true, FindProcessMode::kOff},
                                                   {"sometimes", false, FindProcessMode::kOff},
                                                   {"", false, FindProcessMode::kOff}}) {
    // Starting from kOff shows that a rejected text leaves the value alone, since those cases
    // expect kOff afterwards.
    FindProcessMode m(FindProcessMode::kOff);
    const Error err = m.UnmarshalText(c.text);
    // An Error is true when it holds a failure, so its negation is compared with the expected
    // success.
    EXPECT_EQ(!err, c.ok) << c.text;
    if (err) {
      EXPECT_EQ(err.Text(), "invalid find process mode");
    }
    EXPECT_EQ(m, FindProcessMode(c.want)) << c.text;
  }
  EXPECT_EQ(FindProcessMode(FindProcessMode::kAlways).MarshalText(), "always");
  EXPECT_EQ(FindProcessMode(FindProcessMode::kOff).String(), "off");
  // 7 belongs to no named mode and takes the default branch.
  EXPECT_EQ(FindProcessMode(7).String(), "strict");
}

// Covers both sides of the change at major number 22, a release without a dot, and two texts
// without a readable major number, which give the smaller size.
TEST(DarwinSocketList, BaseRecordSize) {
  EXPECT_EQ(BaseRecordSize("21.6.0"), 384u);
  EXPECT_EQ(BaseRecordSize("22.1.0"), 408u);
  EXPECT_EQ(BaseRecordSize("23"), 408u);
  EXPECT_EQ(BaseRecordSize(""), 384u);
  EXPECT_EQ(BaseRecordSize("x.1"), 384u);
}

// One record of a socket list, laid out as the kernel writes it.
struct Record {
  std::uint16_t port;
  std::uint8_t flags;  // 1 IPv4, 2 IPv6
  std::string addr;
  std::uint32_t pid;
};

// Builds the bytes of a whole list: the header, one zeroed record of `size` bytes for each entry,
// and a short trailer. `size` must equal the step of the walk under test, so TCP lists add
// kTCPRecordExtra and UDP lists don't.
std::vector<std::uint8_t> BuildList(std::size_t size, const std::vector<Record>& recs) {
  // The header is filled with a non-zero byte, so a walk that started too early would read junk
  // instead of harmless zeros.
  std::vector<std::uint8_t> buf(kSocketListHeader, 0xEE);
  for (const Record& r : recs) {
    std::vector<std::uint8_t> rec(size, 0);
    // High byte first, as the walk reads it: 50000 is stored as 0xC3, 0x50.
    rec[18] = r.port >> 8;
    rec[19] = r.port & 0xFF;
    rec[44] = r.flags;
    const netip::Addr a = IP(r.addr);
    // The address form, not the flags, picks the field. The 16 bytes at 64 end at 79, so the last
    // four lie at 76, where the walk reads IPv4; a mapped address therefore fills both fields at
    // once.
    if (a.Is4()) {
      const auto b = a.As4();
      std::memcpy(rec.data() + 76, b.data(), 4);
    } else {
      const auto b = a.As16();
      std::memcpy(rec.data() + 64, b.data(), 16);
    }
    // Copied in host byte order, the way RecordPid reads it back.
    std::memcpy(rec.data() + 172, &r.pid, 4);
    buf.insert(buf.end(), rec.begin(), rec.end());
  }
  buf.resize(buf.size() + 100);  // a trailer shorter than a record is ignored
  return buf;
}

// Serves lists and paths from two maps a test fills in. A missing key is an error with its own
// text, so a test can tell a kernel failure from "process not found".
class FakeKernel : public DarwinKernel {
 public:
  // The transparent comparison std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> lists;
  std::map<std::uint32_t, std::string> paths;
  Result<std::vector<std::uint8_t>> Sysctl(std::string_view name) override {
    auto it = lists.find(name);
    if (it == lists.end()) return Fail(Error::New("no such sysctl"));
    return it->second;
  }
  Result<std::string> PidPath(std::uint32_t pid) override {
    auto it = paths.find(pid);
    if (it == paths.end()) return Fail(Error::New("no such process"));
    return it->second;
  }
};

TEST(DarwinSocketList, Walk) {
  FakeKernel k;
  constexpr std::size_t base = 408;
  k.lists["net.inet.tcp.pcblist_n"] =
      BuildList(base + kTCPRecordExtra, {
                                            {50000, 2, "::", 9},  // IPv6 only: skipped for an IPv4 source
                                            {50000, 1, "127.0.0.1", 10},
                                            {50001, 3, "::ffff:10.0.0.1", 11},  // dual: the 4-byte field holds 10.0.0.1
                                            {50002, 2, "::1", 12},
                                            {50003, 1, "0.0.0.0", 13},    // a wildcard does not count for TCP
                                            {50004, 1, "127.0.0.4", 99},  // its process is gone
                                        });
  k.lists["net.inet.udp.pcblist_n"] =
      BuildList(base, {
                          {53000, 1, "0.0.0.0", 20},
                          {53000, 1, "0.0.0.0", 21},  // the later wildcard wins
                          {53001, 1, "127.0.0.1", 22},
                          {53002, 2, "::", 23},
                          {53003, 1, "0.0.0.0", 99},  // wildcard whose path cannot be read
                      });
  // Process ids 9 and 99 get no path. The record of 9 must be skipped before its path is asked
  // for, and 99 stands for a process that has ended.
  for (std::uint32_t pid : {10, 11, 12, 13, 20, 21, 22, 23}) k.paths[pid] = "/bin/p" + std::to_string(pid);

  struct Case {
    std::string network, ip;
    std::uint16_t port;
    std::string want_path;  // empty: want_err
    std::string want_err;
  };
  // A failed path lookup shows up differently by network: on the exact TCP match at port 50004 its
  // own error comes back, while on the UDP wildcard at port 53003 the answer is "process not
  // found".
  const std::vector<Case> cases = {
      {"tcp", "127.0.0.1", 50000, "/bin/p10", ""},
      {"tcp", "10.0.0.1", 50001, "/bin/p11", ""},
      {"tcp", "::1", 50002, "/bin/p12", ""},
      {"tcp", "127.0.0.1", 50002, "", "process not found"},  // only an IPv6 record
      {"tcp", "127.0.0.3", 50003, "", "process not found"},
      {"tcp", "127.0.0.4", 50004, "", "no such process"},
      {"tcp", "127.0.0.1", 50099, "", "process not found"},
      {"udp", "127.0.0.9", 53000, "/bin/p21", ""},
      {"udp", "127.0.0.1", 53001, "/bin/p22", ""},
      {"udp", "::1", 53002, "/bin/p23", ""},
      {"udp", "::1", 53000, "", "process not found"},  // IPv4 wildcards do not serve IPv6
      {"udp", "127.0.0.1", 53003, "", "process not found"},
      {"TCP", "127.0.0.1", 50000, "", "invalid network"},
      {"ip", "127.0.0.1", 50000, "", "invalid network"},
  };
  for (const Case& c : cases) {
    // All cases share one kernel and one base size; the walk itself adds the TCP extra.
    auto r = FindProcessNameDarwin(k, base, c.network, IP(c.ip), c.port);
    const std::string what = c.network + " " + c.ip + ":" + std::to_string(c.port);
    if (c.want_path.empty()) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().Text(), c.want_err) << what;
    } else {
      ASSERT_TRUE(r) << what << ": " << r.error().Text();
      EXPECT_EQ(r->path, c.want_path) << what;
      // The walk fills in no user id, so the field keeps 0.
      EXPECT_EQ(r->uid, 0u);
    }
  }

  // The record size follows the base size: the same list read with the old
  // size finds nothing at the right places.
  auto r = FindProcessNameDarwin(k, 384, "tcp", IP("10.0.0.1"), 50001);
  // With 384 the TCP step is 592 instead of 616, so the second record is read from byte 616 rather
  // than 640. Its port then comes from zero bytes near the end of the first record, and 50001
  // never turns up.
  EXPECT_FALSE(r);

  // With no lists at all, the sysctl error must come through unchanged.
  FakeKernel empty;
  auto e = FindProcessNameDarwin(empty, base, "udp", IP("127.0.0.1"), 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "no such sysctl");
}

// A child program that opens a socket towards the test; killed on scope exit.
class Child {
 public:
  // The pointers in argv refer to the strings in `args`, which live until the constructor returns,
  // long enough for the spawn call. The closing null pointer marks the end of the argument list.
  Child(const char* program, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn resets the id to 0, which the destructor and the test both take as no child.
    if (posix_spawn(&pid_, program, nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Child() {
    // The check matters because kill with id 0 would signal the test's own process group. Waiting
    // after the kill reaps the child, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// A socket bound to loopback: returns fd and port.
std::pair<int, std::uint16_t> Bind(int family, int type) {
  const int fd = ::socket(family, type, 0);
  // Zeroed storage leaves the port at 0, so the system picks a free one; getsockname below reads
  // back which.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    len = sizeof *sin6;
  }
  // Also fails when the socket could not be created, so callers need to test only for an fd of -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return {-1, 0};
  // Only stream sockets listen; a datagram socket can receive as soon as it is bound.
  if (type == SOCK_STREAM) ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                               : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return {fd, port};
}

TEST(FindProcessName, FindsRealOwnerOnLoopback) {
  // Each program must keep its socket open while the lookup runs: the scripts sleep for 20
  // seconds, and curl waits up to 20 seconds for a reply the test never sends.
  struct Case {
    const char* name;
    int family;
    int type;
    const char* program;
    std::vector<std::string> argv;  // "%d" in the last item is the test's port
    const char* network;
  };
  const char* python = "/usr/bin/python3";
  const std::vector<Case> cases = {
      {"curl",
       AF_INET,
       SOCK_STREAM,
       "/usr/bin/curl",
       {"curl", "-s", "--max-time", "20", "http://127.0.0.1:%d/"},
       "tcp"},
      {"tcp4",
       AF_INET,
       SOCK_STREAM,
       python,
       {"python3", "-c", "import socket,time\ns=socket.create_connection(('127.0.0.1',%d))\ntime.sleep(20)"},
       "tcp"},
      {"tcp6",
       AF_INET6,
       SOCK_STREAM,
       python,
       {"python3", "-c", "import socket,time\ns=socket.create_connection(('::1',%d))\ntime.sleep(20)"},
       "tcp"},
      // Bound to the unspecified address: found through the wildcard fallback.
      {"udp4-wildcard",
       AF_INET,
       SOCK_DGRAM,
       python,
       {"python3", "-c",
        "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('0.0.0.0',0))\n"
        "s.sendto(b'x',('127.0.0.1',%d))\ntime.sleep(20)"},
       "udp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [fd, port] = Bind(c.family, c.type);
    if (fd < 0 && c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(fd, 0);
    // A copy, because the case is const and the port has to be written into the last argument.
    std::vector<std::string> argv = c.argv;
    char last[512];
    std::snprintf(last, sizeof last, argv.back().c_str(), port);
    argv.back() = last;
    Child child(c.program, std::move(argv));
    ASSERT_GT(child.pid(), 0);
    // Readable means a pending connection for a stream socket and a waiting datagram otherwise.
    // The 10 second limit makes a child that never arrives fail the test instead of blocking it in
    // accept or recvfrom.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the child did not reach the test";
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int conn = -1;
    if (c.type == SOCK_STREAM) {
      conn = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
      ASSERT_GE(conn, 0);
    } else {
      // One byte is enough, since only the sender's address is of interest.
      char b;
      ASSERT_EQ(::recvfrom(fd, &b, 1, 0, reinterpret_cast<sockaddr*>(&peer), &len), 1);
    }
    // From here the peer address is turned into the lookup's arguments. What the test sees as the
    // peer is the local address of the child's socket.
    std::array<std::uint8_t, 16> raw{};
    netip::Addr src;
    std::uint16_t src_port;
    if (peer.ss_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&peer);
      std::memcpy(raw.data(), &sin->sin_addr, 4);
      src = netip::Addr::From4({raw[0], raw[1], raw[2], raw[3]});
      // Socket addresses carry the port in network byte order, while the lookup takes it in host
      // order.
      src_port = ntohs(sin->sin_port);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&peer);
      std::memcpy(raw.data(), &sin6->sin6_addr, 16);
      src = netip::Addr::From16(raw);
      src_port = ntohs(sin6->sin6_port);
    }
    auto r = RunTask(FindProcessName(c.network, src, src_port));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->pid, static_cast<std::uint32_t>(child.pid()));
    // The system reports the real executable, so a program path that is a symbolic link must be
    // resolved before comparing.
    EXPECT_EQ(r->path, std::filesystem::canonical(c.program).string());
    EXPECT_EQ(r->uid, ::getuid());
    if (conn >= 0) ::close(conn);
    ::close(fd);
  }
}

TEST(FindProcessName, Failures) {
  // A port no socket holds, and a text that is not a network.
  auto [fd, port] = Bind(AF_INET, SOCK_STREAM);
  ::close(fd);
  // The port was just given out by the system and its socket closed again, so nothing should own
  // it.
  auto r = RunTask(FindProcessName("tcp", IP("127.0.0.1"), port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "process not found");
  // Network names are matched exactly, so upper case is rejected.
  r = RunTask(FindProcessName("TCP", IP("127.0.0.1"), port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid network");
  auto pkg = FindPackageName(constant::Metadata{});
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().Text(), "not support on this platform");
}

// The thread the observed lookup below read the tables on.
std::atomic<int> g_reading_worker{-2};

// A plain function, because BlockingLookup is a function pointer and can't carry captures; the
// worker number therefore goes into a global. That is atomic, as one thread writes it and another
// reads it.
Result<ProcessInfo> ObservedLookup(std::string_view network, const netip::Addr& ip, std::uint16_t port) {
  g_reading_worker = Runtime::CurrentWorker();
  return FindProcessNameBlocking(network, ip, port);
}

// What the task saw, handed back to the test thread. The start value -2 is neither a worker number
// nor the -1 expected outside the workers, so a field that was never set fails the checks.
struct AwaitedLookup {
  Result<ProcessInfo> found;
  int worker_before = -2;
  int worker_after = -2;
};

Task<AwaitedLookup> AwaitLookup(std::uint16_t port) {
  // The result needs some content before the lookup has run, so it starts as an error and is
  // replaced after the await.
  AwaitedLookup out{Fail(ErrNotFound())};
  out.worker_before = Runtime::CurrentWorker();
  out.found = co_await FindProcessName("tcp", IP("127.0.0.1"), port, ObservedLookup);
  out.worker_after = Runtime::CurrentWorker();
  co_return out;
}

// A task awaiting a lookup leaves the table reading to a thread outside the
// workers and resumes on its own worker with the answer.
TEST(FindProcessName, AwaitedLookupReadsOffTheWorkers) {
  // A connection inside this process: its client end is the socket to find.
  auto [listener, port] = Bind(AF_INET, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // The listener's backlog completes the connection, so connect returns although nothing calls
  // accept.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Receives the client's own address. Its port, not the listener's, identifies the socket to look
  // up.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);

  const AwaitedLookup got = RunTask(AwaitLookup(ntohs(local.sin_port)));
  ASSERT_TRUE(got.found) << got.found.error().Text();
  EXPECT_EQ(got.found->pid, static_cast<std::uint32_t>(::getpid()));
  // -1 shows that the tables were read outside the workers; the next two checks show that the task
  // started on a worker and came back to the same one.
  EXPECT_EQ(g_reading_worker.load(), -1);
  EXPECT_GE(got.worker_before, 0);
  EXPECT_EQ(got.worker_after, got.worker_before);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace harlix::component::process
