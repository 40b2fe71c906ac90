// Feeds arbitrary server bytes to the ShadowsocksR and Snell readers. The
// first byte picks the reader (and the size of the reads the bytes come
// in); the rest is what the server sent. For Snell the bytes are sealed as
// the server's chunks first, so they reach the reply and frame parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/core/cipher.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowsocksr/obfs/obfs.h"
#include "Harlix/transport/shadowsocksr/protocol/protocol.h"
#include "Harlix/transport/snell/snell.h"

namespace {

using namespace harlix;
using transport::shadowsocks::testing::RecordConn;
namespace ssr = transport::shadowsocksr;
namespace snell = transport::snell;

const std::vector<std::uint8_t> kKey = transport::shadowsocks::core::Kdf("fuzz", 16);
const std::vector<std::uint8_t> kIv(16, 1);
const std::string kPsk = "fuzz-psk";

template <class F>
void Drain(F read) {
  for (int i = 0; i < 64; ++i) {
    if (!read()) return;
  }
}

bool ReadSome(net::NetConn& c) {
  std::vector<std::byte> buf(512);
  return testing::RunTask(c.Read(buf)).has_value();
}

// Body sealed as chunks of the server's Snell stream, cut where the byte
// 0xFF stands (an empty piece is the zero-length marker).
std::string SealForSnell(const std::string& body, int version) {
  auto rec = std::make_shared<RecordConn>();
  auto s = snell::StreamConn(rec, {reinterpret_cast<const std::uint8_t*>(kPsk.data()), kPsk.size()}, version);
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('\xff', at);
    if (end == std::string::npos) end = body.size();
    const std::string piece = body.substr(at, end - at);
    if (piece.empty()) {
      (void)testing::RunTask(s->Stream()->WriteZeroChunk());
    } else {
      (void)testing::RunTask(s->Write(std::as_bytes(std::span(piece.data(), piece.size()))));
    }
    at = end + 1;
  }
  return rec->Written();
}

// The pool of a fuzzed stream never dials.
Task<Result<snell::SnellPtr>> NoDial(ContextPtr) { co_return Fail(Error::New("no dial")); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kProtocols[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                           "auth_chain_b"};
  static const char* const kObfs[] = {"http_simple", "random_head", "tls1.2_ticket_auth"};
  const std::uint8_t pick = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t read_size = (pick >> 4) * 97 + 1;
  switch (pick & 7) {
    case 0:
    case 1: {  // a protocol plug-in's frames (after our first packet)
      auto plugin = *ssr::protocol::PickProtocol(kProtocols[(pick >> 1) % 5], {kKey, 5, "7:user"});
      auto rec = std::make_shared<RecordConn>(body, read_size);
      ssr::protocol::Conn c(rec, plugin->NewStream(kIv));
      const std::uint8_t addr[] = {1, 127, 0, 0, 1, 0, 80};
      (void)testing::RunTask(c.Write(std::as_bytes(std::span(addr))));
      Drain([&] { return ReadSome(c); });
      break;
    }
    case 2: {  // a protocol plug-in's datagrams
      auto plugin = *ssr::protocol::PickProtocol(kProtocols[1 + (pick >> 3) % 4], {kKey, 0, ""});
      auto p = plugin->NewPacket();
      std::vector<std::uint8_t> pkt(body.begin(), body.end());
      (void)p->DecodePacket(pkt);
      break;
    }
    case 3: {  // an obfuscation plug-in's answers
      auto plugin = *ssr::obfs::PickObfs(kObfs[(pick >> 3) % 3], {"h.example", 443, kKey, 16, ""});
      auto rec = std::make_shared<RecordConn>(body, read_size);
      auto c = plugin.obfs->StreamConn(rec);
      (void)testing::RunTask(c->Write(std::as_bytes(std::span("first", 5))));
      Drain([&] { return ReadSome(*c); });
      break;
    }
    case 4:
    case 5: {  // the Snell reply and the stream behind it, plain or pooled
      const int version = (pick & 1) ? 2 : 1;
      auto s = snell::StreamConn(std::make_shared<RecordConn>(SealForSnell(body, version), read_size),
                                 {reinterpret_cast<const std::uint8_t*>(kPsk.data()), kPsk.size()}, version);
      if (version == 2) {
        auto pool = snell::NewPool(NoDial);
        snell::PoolConn c(s, pool);
        Drain([&] { return ReadSome(c); });
      } else {
        Drain([&] { return ReadSome(*s); });
      }
      break;
    }
    default: {  // Snell UDP frames from the server
      auto s = snell::StreamConn(std::make_shared<RecordConn>(SealForSnell(body, 3), read_size),
                                 {reinterpret_cast<const std::uint8_t*>(kPsk.data()), kPsk.size()}, 3);
      snell::PacketConn pc(s->Stream());
      std::vector<std::byte> buf(pick & 0x80 ? 16 : 2048);
      Drain([&] { return testing::RunTask(pc.ReadFrom(buf)).has_value(); });
      break;
    }
  }
  return 0;
}
