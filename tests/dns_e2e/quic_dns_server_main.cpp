// quic_dns_server doq|doh3 CERT KEY UPSTREAM_UDP_PORT [BEHAVIOUR]: a
// test-only DNS-over-QUIC or DNS-over-HTTP/3 server on a free loopback UDP
// port that forwards to 127.0.0.1:UPSTREAM_UDP_PORT. It prints "port N" once
// it listens, then reads commands from standard input: "stats" prints
// "connections C queries Q bad B", "behave NAME" changes how it answers
// (answer, silent, cut, close, 404). It ends at the end of its input.
#include <iostream>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/udp.h"
#include "tests/dns_e2e/quic_dns_servers.h"

int main(int argc, char** argv) {
  using namespace harlix;
  if (argc < 5) {
    std::cerr << "usage: quic_dns_server doq|doh3 CERT KEY UPSTREAM_UDP_PORT [BEHAVIOUR]\n";
    return 2;
  }
  const auto loopback = netip::Addr::From4({127, 0, 0, 1});
  auto udp = common::socket::ListenUdp(netip::AddrPort(loopback, 0));
  if (!udp) {
    std::cerr << udp.error().Text() << "\n";
    return 1;
  }
  const net::SocketAddr upstream("udp", netip::AddrPort(loopback, static_cast<std::uint16_t>(std::stoi(argv[4]))));
  auto server = dnsquictest::QuicDnsServer::Start(*udp, argv[2], argv[3], std::string(argv[1]) == "doh3", upstream,
                                                  dnsquictest::ParseBehaviour(argc > 5 ? argv[5] : "answer"));
  if (!server) {
    std::cerr << server.error().Text() << "\n";
    return 1;
  }
  std::cout << "port " << (*server)->Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      const auto& s = (*server)->stats();
      std::cout << "connections " << s.connections << " queries " << s.queries << " bad " << s.bad_queries << std::endl;
    } else if (line.rfind("behave ", 0) == 0) {
      (*server)->set_behaviour(dnsquictest::ParseBehaviour(line.substr(7)));
      std::cout << "ok" << std::endl;
    }
  }
  (*server)->Close();
  server->reset();
  Runtime::Shutdown();
  return 0;
}
