// What a TLS connection gives a layer that, from some point on, reads and
// writes the connection beneath it directly (the peer then sends its own
// TLS records there): that connection, the bytes it decrypted and nobody
// read yet, and the bytes it received and did not decrypt yet. The engine's
// OpenSSL connection and its own TLS client and server each offer it.
#pragma once

#include <cstddef>
#include <vector>

#include "Harlix/common/net/carried.h"
#include "Harlix/common/net/conn.h"

namespace harlix::component::ca {

class TLSHandOver : public net::Carried {
 public:
  virtual ~TLSHandOver() = default;
  // The connection the TLS records travel on.
  virtual const net::NetConnPtr& Raw() const = 0;
  const net::NetConnPtr& Carrier() const final { return Raw(); }
  // Each taken once, from the reading side with no read running.
  virtual std::vector<std::byte> TakePlaintext() = 0;
  virtual std::vector<std::byte> TakeUndecrypted() = 0;
  // Whether the session is TLS 1.3 (after the handshake).
  virtual bool IsTLS13() const = 0;
};

}  // namespace harlix::component::ca
