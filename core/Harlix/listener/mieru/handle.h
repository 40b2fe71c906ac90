// What the mieru inbound does with one accepted session: its request as a
// connection record, and the session given to the tunnel as a TCP connection
// or as the datagrams of a UDP association.
#pragma once

#include <memory>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/transport/mieru/server.h"

namespace harlix::listener::mieru {

// Network UDP for UDP ASSOCIATE, TCP for the other commands; the
// destination's host name or IP (an IPv4-mapped IPv6 address stays IPv6)
// and port; then `additions`.
constant::MetadataPtr RequestToMetadata(const transport::mieru::Request& request,
                                        const adapter::inbound::Additions& additions);

// Serves one session. A TCP session is answered with success once the
// tunnel has dialled its destination (with a failure code when the dial
// fails); a UDP association is answered at once and its datagrams go to the
// tunnel until the stream ends or a datagram is malformed.
Task<void> Handle(std::shared_ptr<transport::mieru::Stream> stream, std::shared_ptr<constant::Tunnel> tunnel,
                  transport::mieru::Request request, std::shared_ptr<const adapter::inbound::Additions> additions);

}  // namespace harlix::listener::mieru
