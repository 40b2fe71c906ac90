// Feeds arbitrary server bytes to the readers of our VMess, VLESS and Trojan
// outbounds. The first byte picks the reader (and, for VMess, the security
// and options); the rest is what the server sent. For VMess a valid response
// header is put in front, so the bytes reach the body chunk reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/trojan/trojan.h"
#include "Harlix/transport/vless/vless.h"
#include "Harlix/transport/vmessclient/conn.h"

namespace {

using namespace harlix;
using transport::shadowsocks::testing::RecordConn;
namespace vc = transport::vmessclient;

constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string VmessResponseHeader(const vc::Conn& conn) {
  const vc::SessionKeys& k = conn.Keys();
  const std::uint8_t len[2] = {0, 4};
  const std::uint8_t head[4] = {k.response_v, 0, 0, 0};
  std::vector<std::uint8_t> out(18 + 20);
  vc::Aead a(vc::Aead::Kind::kAes128Gcm, vc::KDF16(k.response_key, {"AEAD Resp Header Len Key"}));
  const vc::Bytes32 n1 = vc::KDF(k.response_iv, {"AEAD Resp Header Len IV"});
  a.Seal(std::span(n1).first<12>(), {}, len, out.data());
  vc::Aead b(vc::Aead::Kind::kAes128Gcm, vc::KDF16(k.response_key, {"AEAD Resp Header Key"}));
  const vc::Bytes32 n2 = vc::KDF(k.response_iv, {"AEAD Resp Header IV"});
  b.Seal(std::span(n2).first<12>(), {}, head, out.data() + 18);
  return {reinterpret_cast<const char*>(out.data()), out.size()};
}

template <class F>
void Drain(F read) {
  for (int i = 0; i < 64; ++i) {
    if (!read()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::byte> buf(pick & 0x80 ? 300 : 70000);
  const net::SocketAddr dest("udp", *netip::AddrPort::Parse("127.0.0.1:53"));
  switch (pick & 7) {
    case 0: {  // VMess stream or UDP flow body
      static const char* const kSecurities[] = {"aes-128-gcm", "chacha20-poly1305", "none", "aes-128-cfb", "zero"};
      vc::ClientOptions o{.global_padding = (pick & 0x10) != 0, .authenticated_length = (pick & 0x20) != 0};
      auto client = *vc::Client::New(kId, kSecurities[(pick >> 3) % 5], 0, o);
      auto rec = std::make_shared<RecordConn>();
      auto conn = std::make_shared<vc::Conn>(rec, client, (pick & 0x40) ? vc::kCommandUDP : vc::kCommandTCP,
                                             net::SocketAddr("tcp", "example.org", 80));
      rec->SetInput(VmessResponseHeader(*conn) + body);
      Drain([&] { return testing::RunTask(conn->Read(buf)).has_value(); });
      break;
    }
    case 1: {  // VLESS response header and stream
      transport::vless::Conn c(std::make_shared<RecordConn>(body), common::utils::UUIDMap(kId), std::nullopt, {});
      Drain([&] { return testing::RunTask(c.Read(buf)).has_value(); });
      break;
    }
    case 2: {  // VLESS datagrams
      transport::vless::PacketConn pc(std::make_shared<RecordConn>(body), dest);
      Drain([&] {
        if (pick & 0x40) {
          auto r = testing::RunTask(pc.WaitReadFrom());
          if (r.put) r.put();
          return !r.err;
        }
        return testing::RunTask(pc.ReadFrom(buf)).has_value();
      });
      break;
    }
    case 3: {  // Trojan frames
      transport::trojan::PacketConn pc(std::make_shared<RecordConn>(body, (pick >> 3) + 1));
      Drain([&] {
        if (pick & 0x40) {
          auto r = testing::RunTask(pc.WaitReadFrom());
          if (r.put) r.put();
          return !r.err;
        }
        return testing::RunTask(pc.ReadFrom(buf)).has_value();
      });
      break;
    }
    case 4: {  // XUDP frames
      auto pc = vc::NewXUDPConn(std::make_shared<RecordConn>(body), {}, dest);
      Drain([&] { return testing::RunTask(pc->ReadFrom(buf)).has_value(); });
      break;
    }
    default: {  // packet-addr datagrams over a VLESS flow
      auto pc = vc::NewPacketAddrConn(
          std::make_shared<transport::vless::PacketConn>(std::make_shared<RecordConn>(body), dest));
      Drain([&] { return testing::RunTask(pc->ReadFrom(buf)).has_value(); });
      break;
    }
  }
  return 0;
}
