#include "Harlix/ntp/service/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/log/log.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/ntp/clock.h"
#include "Harlix/ntp/packet.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"

extern char** environ;

namespace harlix::ntp::service {
namespace {

using harlix::testing::RunTask;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

// A response to a request sent at `sent`, from a server whose clock runs
// `ahead` in front, with the given first byte and stratum.
std::array<std::byte, kPacketSize> Answer(SysTime sent, nanoseconds ahead, std::uint8_t first = 0x24,
                                          std::uint8_t stratum = 2, bool echo = true) {
  std::array<std::byte, kPacketSize> p{};
  p[0] = std::byte(first);
  p[1] = std::byte(stratum);
  auto put = [&](size_t at, std::uint64_t v) {
    for (size_t i = 0; i < 8; ++i) p[at + i] = std::byte(static_cast<std::uint8_t>(v >> (56 - 8 * i)));
  };
  if (echo) put(24, ToNtpTime(sent));
  auto server_now = sent + std::chrono::duration_cast<SysTime::duration>(ahead + milliseconds(10));
  put(32, ToNtpTime(server_now));
  put(40, ToNtpTime(server_now + milliseconds(1)));
  std::memcpy(p.data() + 12, "RATE", 4);
  return p;
}

TEST(NtpPacket, ResponseChecksAndOffset) {
  SysTime sent = std::chrono::system_clock::now();
  SysTime received = sent + milliseconds(21);
  struct Case {
    std::string name;
    std::array<std::byte, kPacketSize> data;
    size_t len;
    std::string want;  // offset in whole milliseconds, or "!error"
  } cases[] = {
      {"two-seconds-ahead", Answer(sent, seconds(2)), kPacketSize, "2000"},
      {"behind", Answer(sent, -seconds(3)), kPacketSize, "-3000"},
      {"short", Answer(sent, seconds(0)), 40, "!invalid NTP response length 40"},
      {"client-mode", Answer(sent, seconds(0), 0x23), kPacketSize, "!invalid NTP response mode 3"},
      {"kiss-of-death", Answer(sent, seconds(0), 0x24, 0), kPacketSize, "!kiss of death received: RATE"},
      {"unsynchronised", Answer(sent, seconds(0), 0xe4), kPacketSize, "!NTP server clock not synchronized"},
      {"other-request", Answer(sent, seconds(0), 0x24, 2, false), kPacketSize,
       "!NTP response does not match the request"},
  };
  for (const auto& c : cases) {
    auto r = ParseResponse(std::span<const std::byte>(c.data.data(), c.len), sent, received);
    std::string got = r ? std::to_string(std::chrono::round<milliseconds>(r->offset).count()) : "!" + r.error().Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Time stamps keep microsecond precision through the 32.32 form.
  auto back = FromNtpTime(ToNtpTime(sent));
  EXPECT_LT(std::chrono::abs(back - sent), std::chrono::microseconds(1));
}

// chronyd serving on 127.0.0.1 from a temporary folder, its clock shifted by
// faketime; it never touches the system clock (-x).
class Chrony {
 public:
  explicit Chrony(const std::string& shift) {
    if (::access("/usr/sbin/chronyd", X_OK) != 0 || ::access("/usr/bin/faketime", X_OK) != 0) {
      skip_ = "chronyd or faketime is not installed";
      return;
    }
    char tmpl[] = "/tmp/ntp-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The free port is found by binding and closing; another program may take
    // it first, so a server that never answers is started again on a new port.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!Spawn(shift)) return;
      if (Measure(milliseconds(4000))) return;
      Kill();
    }
    std::ifstream log(dir_ / "chronyd.log");
    failure_ = std::string(std::istreambuf_iterator<char>(log), {});
  }
  ~Chrony() {
    Kill();
    // chronyd may still be removing its own pid file as it exits.
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  const std::string& skip() const { return skip_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // What chronyd printed when it never answered.
  const std::string& failure() const { return failure_; }

  // Measures until the server answers (it needs a moment to start).
  Result<Response> Measure(milliseconds budget = milliseconds(6000)) {
    Result<Response> r = Fail(Error::New("no answer"));
    auto deadline = Clock::now() + budget;
    while (!r && Clock::now() < deadline) {
      std::string address = Address();
      DialFunc dial = [](ContextPtr ctx, std::string a) -> Task<Result<net::NetConnPtr>> {
        co_return co_await component::dialer::DialContext(std::move(ctx), "udp", std::move(a));
      };
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(300));
      r = RunTask(Exchange(ctx, dial, address));
      cancel();
      if (!r) ::usleep(100'000);
    }
    return r;
  }

 private:
  static std::uint16_t FreeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    ::close(fd);
    return ntohs(sin.sin_port);
  }
  bool Spawn(const std::string& shift) {
    port_ = FreeUdpPort();
    std::ofstream(dir_ / "chrony.conf") << "port " << port_ << "\nbindaddress 127.0.0.1\nlocal stratum 10\n"
                                        << "allow 127.0.0.1\ncmdport 0\npidfile " << (dir_ / "chronyd.pid").string()
                                        << "\n";
    std::string conf = (dir_ / "chrony.conf").string();
    std::vector<std::string> args = {
        "/usr/bin/faketime", "-f", shift, "/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = (dir_ / "chronyd.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Its own process group: faketime runs chronyd as a child, and both
    // must end with the fixture.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    bool ok = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (!ok) skip_ = "cannot start chronyd";
    return ok;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string skip_;
  std::string failure_;
};

double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

TEST(NtpChrony, ExchangeMeasuresTheServersClock) {
  for (auto [shift, want] : {std::pair{"+0s", 0.0}, std::pair{"+2s", 2.0}, std::pair{"-3s", -3.0}}) {
    Chrony server(shift);
    if (!server.skip().empty()) GTEST_SKIP() << server.skip();
    // A loaded machine can delay one direction of an exchange, which the
    // offset cannot tell from a shifted clock: the quickest of a few
    // exchanges counts, within its own duration.
    double quickest = 1e9, offset = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      auto r = server.Measure();
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      ASSERT_TRUE(r) << shift << ": " << r.error().Text() << "\n" << server.failure();
      if (took < quickest) {
        quickest = took;
        offset = Seconds(r->offset);
      }
    }
    EXPECT_NEAR(offset, want, 0.2 + quickest) << shift;
  }
}

using log::logtest::LogLines;

bool WaitUntil(const std::function<bool()>& cond, milliseconds limit = milliseconds(5000)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    ::usleep(20'000);
  }
  return cond();
}

TEST(NtpService, OffsetAppliesToNowAndStopResetsIt) {
  Chrony server("+2s");
  if (!server.skip().empty()) GTEST_SKIP() << server.skip();
  ASSERT_TRUE(server.Measure());
  LogLines logs;
  ReCreateNTPService(server.Address(), 30, "", false);
  std::string line = logs.WaitFor("System clock is behind NTP time by ");
  EXPECT_FALSE(line.empty());
  ASSERT_TRUE(WaitUntil([] { return std::abs(Seconds(GetOffset()) - 2.0) < 0.2; }));
  EXPECT_NEAR(Seconds(Now() - std::chrono::system_clock::now()), 2.0, 0.2);

  // Recreating with the same settings stops the old loop; the new one
  // measures at once and its value stays after the old loop clears.
  ReCreateNTPService(server.Address(), 30, "", false);
  ::usleep(500'000);  // Fixed wait: the old loop's clearing, if it wrongly came, gives no event
  EXPECT_NEAR(Seconds(GetOffset()), 2.0, 0.2);

  // No server: the running service stops and Now is the wall clock again.
  ReCreateNTPService("", 0, "", false);
  ASSERT_TRUE(WaitUntil([] { return GetOffset() == nanoseconds(0); }));
  EXPECT_LT(std::abs(Seconds(Now() - std::chrono::system_clock::now())), 0.05);
}

TEST(NtpService, MeasuresThroughANamedProxy) {
  Chrony server("+2s");
  if (!server.skip().empty()) GTEST_SKIP() << server.skip();
  ASSERT_TRUE(server.Measure());
  const auto state = std::make_shared<tunnel::State>();
  const constant::ServicesOverride wired(  // as the engine does
      [&state](constant::EngineServices& s) { tunnel::RouteWith(s, state); });
  tunnel::ProxyTable table;
  table["via"] = adapter::adapter::NewProxy(adapter::outbound::NewDirect());
  state->UpdateProxies(table);
  LogLines logs;
  ReCreateNTPService(server.Address(), 30, "via", false);
  EXPECT_FALSE(logs.WaitFor("System clock is behind NTP time by ").empty());
  ReCreateNTPService("", 0, "", false);
}

TEST(NtpService, SystemClockWriteFailureIsReportedOnce) {
  Chrony server("+0s");
  if (!server.skip().empty()) GTEST_SKIP() << server.skip();
  ASSERT_TRUE(server.Measure());
  std::atomic<int> writes{0};
  // Stands in for a process without the privilege: the system clock is never touched.
  const SystemClockSetter refused = [&](SysTime) {
    ++writes;
    return Error::FromErrno(EPERM);
  };
  LogLines logs;
  ReCreateNTPService(server.Address(), 30, "", true, refused);
  EXPECT_EQ(logs.WaitFor("Write time to system: "), "Write time to system: " + Error::FromErrno(EPERM).Text());
  ReCreateNTPService("", 0, "", false);
  EXPECT_EQ(writes.load(), 1);
  EXPECT_NE(std::find(logs.lines().begin(), logs.lines().end(), "NTP service start, sync system time is true"),
            logs.lines().end());
}

TEST(NtpService, UnknownProxyNameFailsEachUpdate) {
  LogLines logs;
  ReCreateNTPService("127.0.0.1:1", 30, "p1", false);
  EXPECT_EQ(logs.WaitFor("Sync time failed: "), "Sync time failed: proxyName[p1] not found");
  ReCreateNTPService("", 0, "", false);
  EXPECT_EQ(GetOffset(), nanoseconds(0));
}

}  // namespace
}  // namespace harlix::ntp::service
