// The hand-over of the engine's TLS client and server connections: what
// they decrypted and nobody read, and the received bytes they did not
// decrypt, each taken once.
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/server.h"

namespace harlix::component::tls {

std::vector<std::byte> UConn::TakePlaintext() { return reader_.TakePlaintext(); }

std::vector<std::byte> UConn::TakeUndecrypted() { return reader_.TakeUndecrypted(); }

std::vector<std::byte> ServerConn::TakePlaintext() { return reader_.TakePlaintext(); }

std::vector<std::byte> ServerConn::TakeUndecrypted() { return reader_.TakeUndecrypted(); }

}  // namespace harlix::component::tls
