// Feeds arbitrary peer bytes to ShadowTLS. The first byte picks the reader
// and the size of the reads the bytes come in: a version-3 or version-2
// data stream reading what the peer sent, or the server's handshake relay
// of one version, where the bytes up to the first "\xff\xfe" are the
// client's and the rest the handshake server's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowtls/data_conn.h"
#include "Harlix/transport/shadowtls/shadowtls.h"

namespace {

using namespace harlix;
using transport::shadowsocks::testing::RecordConn;
namespace shadowtls = transport::shadowtls;

void Drain(net::NetConn& c) {
  std::vector<std::byte> buf(700);
  for (int i = 0; i < 64; ++i) {
    if (!testing::RunTask(c.Read(buf)).has_value()) return;
  }
}

const shadowtls::Bytes kRandom(32, 7);

// The handshake server's side: the bytes it "sends".
Task<Result<net::NetConnPtr>> Handshake(net::NetConnPtr c) { co_return c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t read_size = (pick >> 3) * 61 + 1;
  auto reader = [&](std::string bytes) {
    return std::make_shared<shadowtls::RecordReader>(std::make_shared<RecordConn>(std::move(bytes), read_size));
  };
  switch (pick & 7) {
    case 0: {
      shadowtls::V3Conn c(reader(body), shadowtls::V3Hmac("pw", kRandom, "S"), shadowtls::V3Hmac("pw", kRandom, "C"),
                          shadowtls::RunningHmac("pw", kRandom));
      Drain(c);
      break;
    }
    case 1: {
      shadowtls::V2Conn c(reader(body), std::nullopt, shadowtls::RunningHmac("pw"));
      Drain(c);
      break;
    }
    default: {
      const size_t cut = body.find("\xff\xfe");
      const std::string client = body.substr(0, cut);
      const std::string server = cut == std::string::npos ? std::string() : body.substr(cut + 2);
      shadowtls::ServerConfig cfg;
      cfg.version = int(pick & 7) % 3 + 1;
      cfg.password = "pw";
      cfg.users = {{"u", "pw"}};
      cfg.dial = [server, read_size](ContextPtr, std::string, bool) {
        return Handshake(std::make_shared<RecordConn>(server, read_size));
      };
      auto accepted = testing::RunTask(
          shadowtls::Serve(Context::Background(), std::make_shared<RecordConn>(client, read_size), cfg));
      if (accepted.has_value()) Drain(*accepted->conn);
      break;
    }
  }
  return 0;
}
