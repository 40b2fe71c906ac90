// The context that follows one accepted stream connection through the
// tunnel: its id, its record, and the connection buffered so sniffers can
// peek at the first bytes without consuming them.
#pragma once

#include <memory>

#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(common::utils::UUID id, constant::MetadataPtr metadata, std::shared_ptr<net::BufferedConn> conn)
      : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

  net::NetConnPtr Conn() const override { return conn_; }
  // The buffered connection itself, for peeking.
  const std::shared_ptr<net::BufferedConn>& Buffered() const { return conn_; }
  common::utils::UUID ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }

 private:
  common::utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::shared_ptr<net::BufferedConn> conn_;
};

// A context with a fresh random id over `conn` made a BufferedConn.
std::shared_ptr<ConnContext> NewConnContext(net::NetConnPtr conn, constant::MetadataPtr metadata);

}  // namespace harlix::context
