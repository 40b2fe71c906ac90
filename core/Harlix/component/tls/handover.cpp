// The hand-over of the engine's TLS client and server connections: what
// they decrypted and nobody read, and the received bytes they did not
// decrypt, each taken once.
#include <algorithm>
#include <cstring>

#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/server.h"

namespace harlix::component::tls {
namespace {

std::vector<std::byte> TakeFrom(Bytes& data, std::size_t& offset) {
  std::vector<std::byte> out(data.size() - std::min(offset, data.size()));
  if (!out.empty()) std::memcpy(out.data(), data.data() + offset, out.size());
  data.clear();
  offset = 0;
  return out;
}

}  // namespace

std::vector<std::byte> UConn::TakePlaintext() { return TakeFrom(app_data_, app_off_); }

std::vector<std::byte> UConn::TakeUndecrypted() {
  std::size_t from = 0;
  return TakeFrom(in_, from);
}

std::vector<std::byte> ServerConn::TakePlaintext() { return TakeFrom(app_, app_off_); }

std::vector<std::byte> ServerConn::TakeUndecrypted() {
  std::size_t from = 0;
  return TakeFrom(in_, from);
}

}  // namespace harlix::component::tls
