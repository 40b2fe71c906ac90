/*
 * Builds the per-connection context, pairing a new random id with the record and a peekable form
 * of the connection.
 */
#include "Harlix/context/conn.h"

namespace harlix::context {

std::shared_ptr<ConnContext> NewConnContext(net::NetConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(common::utils::NewUUIDV4(), std::move(metadata),
                                       net::NewBufferedConn(std::move(conn)));
}

}  // namespace harlix::context
