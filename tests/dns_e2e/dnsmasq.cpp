/*
 * Starts dnsmasq and checks that the server answering on the chosen port is the process just
 * launched. Each round picks a port, adds a probe name with a known address to the caller's
 * arguments, and polls that name over UDP until a reply, the child's exit or 15 seconds. On
 * success the caller owns the child and learns its port; otherwise it gets a null child and port
 * 0.
 */
#include "tests/dns_e2e/dnsmasq.h"

#include <unistd.h>

#include <atomic>

#include "Harlix/dns/client.h"
#include "Harlix/dns/util.h"
#include "Harlix/testing/testing.h"

namespace harlix::e2e {

using namespace std::chrono_literals;

DnsmasqProcess StartDnsmasq(const std::string& program, const TempDir& dir, const std::vector<std::string>& args) {
  // Shared by all calls in this process, so no probe name repeats: process 4321 uses
  // p4321-0.probe.test, then p4321-1.probe.test.
  static std::atomic<int> started{0};
  const auto ownAnswer = *netip::Addr::Parse("198.51.100.7");
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint16_t port = FreeLoopbackPort();
    std::vector<std::string> argv = {program,
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(port),
                                     "--pid-file=" + (dir.path() / "dnsmasq.pid").string(),
                                     "--log-facility=-"};
    // A name only this process answers.
    const std::string probe = "p" + std::to_string(::getpid()) + "-" + std::to_string(started++) + ".probe.test";
    argv.push_back("--address=/" + probe + "/" + ownAnswer.String());
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = Child::Start(argv, dir.path(), dir.path() / "dnsmasq.out", dir.path() / "dnsmasq.err");
    if (!child) continue;
    auto udp = dns::newClient("127.0.0.1:" + std::to_string(port), nullptr, "", {}, nullptr, "");
    auto query = std::make_shared<dns::Msg>(dns::Msg::Query(probe, dns::type::kA));
    bool answered = false;
    // A failed exchange keeps the polling going, since dnsmasq may still be starting. A wrong
    // address ends it at once with `answered` false, and the next round tries another port.
    WaitUntil(
        [&] {
          if (child->Exited()) return true;
          auto answer = harlix::testing::RunTask(udp->ExchangeContext(Context::Background(), query));
          if (!answer) return false;
          // Any other answer comes from another server on this port.
          answered = dns::msgToIP(**answer) == std::vector<netip::Addr>{ownAnswer};
          return true;
        },
        15s);
    if (answered) return DnsmasqProcess{std::move(child), port};
  }
  return {};
}

}  // namespace harlix::e2e
