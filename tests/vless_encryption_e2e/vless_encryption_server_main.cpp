// vless_encryption_server DECRYPTION UUID: a test-only VLESS server under
// VLESS encryption on a free loopback port, for TCP requests to IP
// destinations. It prints "port N" once it listens, then reads commands from
// standard input: "stats" prints "handshakes H failures F tickets T" (the
// server's live session tickets). It ends at the end of its input.
//
// vless_encryption_server keygen: prints a fresh ML-KEM-768 seed and its
// encapsulation key in URL-safe Base64 without padding.
#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "Harlix/common/net/relay.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/vless/encryption/encryption.h"
#include "Harlix/transport/vmess/base64.h"

namespace {

using namespace harlix;
namespace enc = transport::vless::encryption;

std::atomic<int> handshakes{0}, failures{0};

std::string B64(std::span<const std::uint8_t> b) { return transport::vmess::Base64RawURL(std::as_bytes(b)); }

// The destination of a VLESS TCP request from user `id`, its header read
// from `c`; none for anything else.
Task<std::optional<netip::AddrPort>> ReadRequest(net::NetConn& c, const common::utils::UUID& id) {
  std::uint8_t head[18];
  if (co_await net::ReadFull(c, std::as_writable_bytes(std::span(head)))) co_return std::nullopt;
  if (head[0] != 0 || !std::equal(head + 1, head + 17, id.bytes.begin())) co_return std::nullopt;
  std::vector<std::uint8_t> addons(head[17]);
  if (co_await net::ReadFull(c, std::as_writable_bytes(std::span(addons)))) co_return std::nullopt;
  std::uint8_t cmd_port_type[4];
  if (co_await net::ReadFull(c, std::as_writable_bytes(std::span(cmd_port_type)))) co_return std::nullopt;
  if (cmd_port_type[0] != 1) co_return std::nullopt;
  const auto port = static_cast<std::uint16_t>(cmd_port_type[1] << 8 | cmd_port_type[2]);
  if (cmd_port_type[3] == 1) {
    std::array<std::uint8_t, 4> ip;
    if (co_await net::ReadFull(c, std::as_writable_bytes(std::span(ip)))) co_return std::nullopt;
    co_return netip::AddrPort(netip::Addr::From4(ip), port);
  }
  if (cmd_port_type[3] == 3) {
    std::array<std::uint8_t, 16> ip;
    if (co_await net::ReadFull(c, std::as_writable_bytes(std::span(ip)))) co_return std::nullopt;
    co_return netip::AddrPort(netip::Addr::From16(ip), port);
  }
  co_return std::nullopt;
}

Task<void> Serve(net::NetConnPtr raw, std::shared_ptr<enc::ServerInstance> server, common::utils::UUID id) {
  raw->SetDeadline(RuntimeNow() + std::chrono::seconds(10));
  auto conn = co_await server->Handshake(raw);
  if (!conn) {
    ++failures;
    std::cerr << "handshake: " << conn.error().Text() << std::endl;
    raw->Close();
    co_return;
  }
  ++handshakes;
  auto to = co_await ReadRequest(**conn, id);
  if (!to) {
    raw->Close();
    co_return;
  }
  auto target = co_await common::socket::DialTcp(Context::Background(), *to);
  if (!target) {
    raw->Close();
    co_return;
  }
  const std::uint8_t response[2] = {0, 0};
  if (co_await net::WriteAll(**conn, std::as_bytes(std::span(response)))) {
    raw->Close();
    (*target)->Close();
    co_return;
  }
  raw->SetDeadline(TimePoint::max());
  co_await net::Relay(*conn, *target);
}

Task<void> AcceptLoop(std::shared_ptr<common::socket::TcpListener> listener,
                      std::shared_ptr<enc::ServerInstance> server, common::utils::UUID id) {
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) break;
    harlix::testing::Spawn(Serve(*c, server, id));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "keygen") {
    const auto seed = component::tls::RandomBytes(component::tls::mlkem::kSeedSize);
    std::cout << B64(seed) << " " << B64(component::tls::mlkem::DecapsulationKey::FromSeed(seed)->EncapsulationKey())
              << std::endl;
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: vless_encryption_server DECRYPTION UUID | vless_encryption_server keygen\n";
    return 2;
  }
  auto server = enc::NewServer(argv[1]);
  auto id = common::utils::ParseUUID(argv[2]);
  if (!server || !*server || !id) {
    std::cerr << (server ? "no decryption or bad user id" : server.error().Text()) << "\n";
    return 1;
  }
  auto listener = common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0"));
  if (!listener) {
    std::cerr << listener.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<common::socket::TcpListener> shared(std::move(*listener));
  std::cout << "port " << shared->Addr().Port() << std::endl;
  harlix::testing::Spawn(AcceptLoop(shared, *server, *id));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      std::cout << "handshakes " << handshakes << " failures " << failures << " tickets " << (*server)->LiveTickets()
                << std::endl;
    }
  }
  shared->Close();
  (*server)->Close();
  Runtime::Shutdown();
  return 0;
}
